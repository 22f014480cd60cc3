// An empty program that loads the shared libraries the kiv executable loads (the link keeps
// every one, used or not). Timed beside `/bin/true` and `kiv --version`, it shows what the
// dynamic loader and the libraries' own start-up cost a client before kiv's code runs.
int main() {
    return 0;
}
