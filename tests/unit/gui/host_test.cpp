/*
 * Checks how host figures for the web interface are read and turned into numbers: CPU, memory,
 * network, hardware details, link speeds and connection probes. The readers take a root directory,
 * so the tests write small proc, sys and etc trees into a temporary one. Sampler builds on the
 * readers and needs first() for a baseline before step() can work out differences. Percentages and
 * rates are whole numbers in hundredths.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "gui/internal.hpp"
#include "support.hpp"

using namespace kiv::gui;

TEST(GuiHost, ProcReaders) {
    kivtest::TempDir root;
    root.Write("proc/stat", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n");
    root.Write("proc/meminfo",
               "MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    400 kB\n");
    root.Write("proc/net/dev", "Inter-|   Receive\n face |bytes packets\n"
                               "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
                               "  eth0: 1000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n"
                               "  eth1: 24 1 0 0 0 0 0 0 48 1 0 0 0 0 0 0\n"
                               "  short: 5 5 5\n");
    root.Write("proc/loadavg", "0.50 1.25 2.00 1/100 42\n");
    root.Write("proc/uptime", "12345.67 100.0\n");
    auto cpu = readCPUSample(root.path());
    ASSERT_TRUE(cpu);
    // All fields of the "cpu" line add up to 1000. Idle is 800 plus the 50 of iowait, so 850.
    EXPECT_EQ(cpu->total, 1000u);
    EXPECT_EQ(cpu->idle, 850u);
    auto ram = readSysRAM(root.path());
    ASSERT_TRUE(ram);
    EXPECT_EQ(ram->first, 1000 * 1024);
    // Used memory is the total minus MemAvailable, (1000 - 400) kB. MemFree would give 990 and
    // count reclaimable cache as used.
    EXPECT_EQ(ram->second, 600 * 1024);
    auto net = readNetDev(root.path());
    ASSERT_TRUE(net);
    // eth0 and eth1 add up to 1000 + 24. Loopback is left out, and the line with too few columns
    // is skipped.
    EXPECT_EQ(net->rx, 1024u);
    EXPECT_EQ(net->tx, 2048u);
    auto load = readLoadAvg(root.path());
    ASSERT_TRUE(load);
    EXPECT_DOUBLE_EQ((*load)[1], 1.25);
    EXPECT_EQ(readUptime(root.path()), 12345);
    EXPECT_FALSE(readCPUSample(root.path() + "/missing"));
    // Here a missing file gives 0, whereas the CPU reader returns an empty optional.
    EXPECT_EQ(readUptime(root.path() + "/missing"), 0);
}

TEST(GuiHost, CpuPercentStaysInRange) {
    struct Case {
        CPUSample prev, cur;
        // In hundredths of a percent. An empty value tells the caller to keep the figure it
        // already has.
        std::optional<int64_t> want;
    };
    // Busy share is the growth of the total minus the growth of idle, over the growth of the
    // total. From {100, 50} to {200, 100} that is 50 of 100, so 5000. With idle falling to 40 it
    // would be 110 percent, hence the clamp.
    const std::vector<Case> cases = {
        {{0, 0}, {100, 50}, std::nullopt},    // no previous sample
        {{100, 50}, {100, 60}, std::nullopt}, // unchanged total keeps the value
        {{200, 50}, {100, 20}, std::nullopt}, // a total that went back keeps it too
        {{100, 50}, {200, 100}, 5000},        // half busy
        {{100, 50}, {200, 40}, 10000},        // idle fell (iowait): clamped to fully busy
        {{100, 50}, {200, 500}, 0},           // idle grew past the total: clamped to idle
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpuPercent(c.prev, c.cur), c.want) << c.prev.total << "->" << c.cur.total;
}

TEST(GuiHost, SamplerKeepsRateWhenACounterGoesDown) {
    kivtest::TempDir root;
    // The sampler writes its results into this object, which is declared first and so outlives it.
    sysFigures fig;
    Sampler s(root.path(), fig);
    // Received bytes are the first column and sent bytes the ninth, so seven zeros stand between
    // them.
    auto dev = [&](int rx, int tx) {
        root.Write("proc/net/dev", "eth0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 " +
                                       std::to_string(tx) + " 0 0 0 0 0 0 0\n");
    };
    root.Write("proc/stat", "cpu 10 0 0 10\n");
    dev(1024, 1024);
    s.first();
    root.Write("proc/stat", "cpu 20 0 0 20\n");
    dev(3072, 2048);
    s.step();
    // The total grew from 20 to 40 and idle from 10 to 20, so half the time was busy.
    EXPECT_EQ(fig.cpuPct, 5000);
    EXPECT_EQ(fig.netRx, 200); // 2 KiB/s
    EXPECT_EQ(fig.netTx, 100);
    dev(10, 4096); // rx reset: keeps 2 KiB/s for this second
    s.step();
    EXPECT_EQ(fig.netRx, 200);
    EXPECT_EQ(fig.netTx, 200);
    EXPECT_EQ(fig.cpuPct, 5000); // unchanged /proc/stat
}

// The sampler's files stay open and are read again from the start: a file that grew past the
// first read's room comes whole, one that shrank leaves nothing of the longer one behind.
TEST(GuiHost, KeptFileReadsAllOfItEachTime) {
    kivtest::TempDir root;
    keptFile f(root.path() + "/proc/stat");
    // A failed read must not be final: the same object has to find the file once it is written
    // below.
    EXPECT_FALSE(f.read()); // not there yet
    for (const std::string& text : {std::string("cpu 1 2 3 4\n"), std::string(10000, 'x') + "\n",
                                    std::string("cpu 5 6 7 8\n")}) {
        root.Write("proc/stat", text);
        const auto got = f.read();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, text);
    }
}

TEST(GuiHost, ServerInfo) {
    kivtest::TempDir root;
    std::string cpuinfo;
    // Sixteen logical processors with physical ids 0 and 1 (i / 8) give a core count of 16 and a
    // CPU count of 2. The model name comes from the first entry.
    for (int i = 0; i < 16; ++i)
        cpuinfo += "processor\t: " + std::to_string(i) + "\nmodel name\t: Test CPU " +
                   std::to_string(i) + "\nphysical id\t: " + std::to_string(i / 8) + "\n\n";
    root.Write("proc/cpuinfo", cpuinfo);
    root.Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1800000\n");
    root.Write("etc/os-release", "NAME=x\nPRETTY_NAME=Plain OS 1\n");
    root.Write("proc/version", "Linux version 6.1.0-test (gcc) #1 SMP\n");
    auto s = readServerInfo(root.path());
    EXPECT_EQ(s.CoreCount, 16);
    EXPECT_EQ(s.CpuCount, 2);
    EXPECT_EQ(s.CpuModel, "Test CPU 0");
    // The sysfs file is in kHz, so 1800000 becomes 1800 MHz. It is used here because this cpuinfo
    // has no "cpu MHz" line.
    EXPECT_EQ(s.CpuSpeed, 1800);
    EXPECT_EQ(s.Os, "Plain OS 1");
    EXPECT_EQ(s.Kernel, "6.1.0-test");

    root.Write("proc/cpuinfo", "processor : 0\ncpu MHz : 2400.5\n");
    root.Write("etc/os-release", "PRETTY_NAME=\"Quoted\"\n");
    s = readServerInfo(root.path());
    EXPECT_EQ(s.CpuCount, 1);
    // The sysfs file from above still says 1800, so this shows that "cpu MHz" takes precedence.
    // The fraction is cut off. Without a physical id the CPU count is 1.
    EXPECT_EQ(s.CpuSpeed, 2400);
    EXPECT_EQ(s.Os, "Quoted");
}

TEST(GuiHost, SpeedTexts) {
    // Whole division by 1000, so 2500 shows as 2.
    EXPECT_EQ(speedText("2500\n"), "2 Gbps");
    EXPECT_EQ(speedText("100"), "100 Mbps");
    EXPECT_EQ(speedText("-1"), "");
    EXPECT_EQ(ethtoolSpeed("Settings for eth0:\n\tSpeed: 10000Mb/s\n\tSpeed: 1Mb/s\n"), "10 Gbps");
    // The first Speed line decides, even when it holds no number. The later 100Mb/s is not used.
    EXPECT_EQ(ethtoolSpeed("\tSpeed: Unknown!\n\tSpeed: 100Mb/s\n"), "");
}

TEST(GuiHost, InterfaceTableUsesSysfsThenEthtool) {
    kivtest::TempDir root;
    std::vector<std::string> asked;
    // The root is empty, so sysfs has no speed to offer and the callback must be asked once for
    // each listed interface.
    auto nets = readNetIfaces(root.path(), [&](const std::string& i) {
        asked.push_back(i);
        return std::string("Speed: 100Mb/s\n");
    });
    for (const auto& n : nets) {
        EXPECT_NE(n.Iface, "lo");
        EXPECT_EQ(n.Speed, "100 Mbps");
    }
    EXPECT_EQ(asked.size(), nets.size());
}

TEST(GuiHost, ProbeOpenAndClosedLoopbackPorts) {
    boost::asio::io_context ctx;
    // Port 0 lets the system choose a free port. Nothing has to accept, as the kernel completes
    // connections to a listening socket by itself.
    boost::asio::ip::tcp::acceptor open(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto openPort = open.local_endpoint().port();
    uint16_t closedPort;
    {
        // Closing the acceptor at the end of this block leaves a port number that was free a
        // moment ago and has no listener.
        boost::asio::ip::tcp::acceptor gone(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = gone.local_endpoint().port();
    }
    auto targets = parseProbeTargets("up=127.0.0.1:" + std::to_string(openPort) +
                                     ", down=127.0.0.1:" + std::to_string(closedPort));
    ASSERT_EQ(targets.size(), 2u);
    // Results keep the order of the targets, and a failed probe is marked by a time of -1.
    auto r = measurePings(targets);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].Ok);
    EXPECT_GE(r[0].MS, 0);
    EXPECT_EQ(r[0].Label, "up");
    EXPECT_EQ(r[0].Host, "127.0.0.1");
    EXPECT_FALSE(r[1].Ok);
    EXPECT_EQ(r[1].MS, -1);
    EXPECT_TRUE(parseProbeTargets("").empty());
}
