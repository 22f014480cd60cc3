#include "global/cli.hpp"

#include <gtest/gtest.h>

#include "global/log.hpp"

using namespace kiv::global;

TEST(ReplyState, EndBytesFollowTheFailureMark) {
    struct Step {
        std::string text;
        bool more;
        uint8_t want;
    };
    std::vector<std::vector<Step>> replies = {
        {{"ok\n", false, kReplyDone}},
        {{"a\n", true, kReplyMore}, {"done\n", false, kReplyDone}},
        // a failed partial part turns the final part into a failure
        {{"ç196-✗çR- bad\n", true, kReplyMore}, {"end\n", false, kReplyFailed}},
        // the mark stays for the rest of the connection
        {{"ç196-✗çR- bad\n", false, kReplyFailed}, {"later\n", false, kReplyFailed}},
        // a similar but different mark is not a failure
        {{"ç196-✗ no reset\n", false, kReplyDone}},
        // an error line fails the reply wherever it starts a line, but not inside one
        {{"ç1-Error:çR- argument missing\n", false, kReplyFailed}},
        {{"a\nç1-Error:çR- bad\n", true, kReplyMore}, {"end\n", false, kReplyFailed}},
        {{"see ç1-Error:çR- x\n", false, kReplyDone}},
    };
    for (const auto& steps : replies) {
        ReplyState st;
        for (const auto& s : steps)
            EXPECT_EQ(st.Next(s.text, s.more), s.want) << s.text;
    }
}

TEST(ReplyState, FinalFrameNeededOnlyAfterPartialOrNothing) {
    ReplyState st;
    EXPECT_TRUE(st.NeedsFinal());
    st.Next("x", true);
    EXPECT_TRUE(st.NeedsFinal());
    EXPECT_EQ(st.FinalEnd(), kReplyDone);
    st.Next("y", false);
    EXPECT_FALSE(st.NeedsFinal());
}

TEST(ReplyFrame, Encoding) {
    EXPECT_EQ(EncodeReplyFrame("hé", kReplyMore), std::string("\x01"
                                                              "3\x02hé\x04"));
    EXPECT_EQ(EncodeReplyFrame("", kReplyDone), std::string("\x01"
                                                            "0\x02\x03"));
}

TEST(InternalCLI, WritesToLogWithoutTrailingLineFeeds) {
    std::vector<std::string> got;
    SetLogSink([&](kiv::logger::Kind, std::string_view m, const kiv::logger::LineMeta&) {
        got.emplace_back(m);
    });
    CLI c = InternalCLI("/etc/kiv", {"/etc/kiv/kiv.conf"});
    c.Write("line one\n\n", true);
    c.Write("final\n");
    SetLogSink(nullptr);
    EXPECT_EQ(got, (std::vector<std::string>{"line one", "final"}));
    EXPECT_EQ(c.UID, 0);
    EXPECT_FALSE(c.Root);
    EXPECT_FALSE(c.Done);
}

TEST(Event, WaitersAndCallbacks) {
    kiv::sync::Event e;
    int calls = 0;
    e.OnClose([&] { ++calls; });
    EXPECT_FALSE(e.WaitFor(std::chrono::milliseconds(1)));
    std::thread t([&] { e.Close(); });
    e.Wait();
    t.join();
    e.Close();
    EXPECT_EQ(calls, 1);
    e.OnClose([&] { ++calls; }); // already closed: runs at once
    EXPECT_EQ(calls, 2);
}
