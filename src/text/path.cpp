/*
 * Path text is cleaned, joined and taken apart here by scanning it for slashes, without asking the
 * file system whether anything exists. CleanPath does the main work in one pass over the elements,
 * and JoinPaths and Dir build a rough path and hand it over for tidying. Base does its own
 * trimming and returns the last element as written, so Base("a/..") is "..".
 */
#include "text/text.hpp"

namespace kiv::text {

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::string out;
    if (rooted) out = "/";
    // Length of `out` that ".." may not remove: the root, or leading ".." elements of a
    // relative path, which have nothing left to cancel.
    std::size_t floor = out.size();
    std::size_t i = 0;
    const std::size_t n = path.size();
    while (i < n) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = n;
        const std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (out.size() > floor) {
                const std::size_t cut = out.rfind('/');
                // For "/a/.." the cut at 0 lies below the floor of 1, so the root slash stays; for
                // "../a/.." the cut equals the floor of 2, leaving "..".
                out.resize(cut == std::string::npos || cut < floor ? floor : cut);
            } else if (!rooted) {
                out += out.empty() ? ".." : "/..";
                floor = out.size();
            }
            continue;
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out += elem;
    }
    return out.empty() ? "." : out;
}

std::string JoinPaths(std::span<const std::string_view> elems) {
    std::string joined;
    bool any = false;
    for (std::string_view e : elems) {
        if (e.empty()) continue;
        if (any) joined += '/';
        joined += e;
        any = true;
    }
    // CleanPath would turn an empty string into ".", so that case is answered here.
    return any ? CleanPath(joined) : std::string();
}

std::string Dir(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // The slash is kept so that "/a" is cleaned as "/" and not as an empty path, which would give
    // ".".
    return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                     : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/") return "/";
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace kiv::text
