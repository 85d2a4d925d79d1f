// When the progress line shows, how often it redraws, and that it leaves
// nothing behind.
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct captured_stream {
    captured_stream() : file(std::tmpfile()) {}
    ~captured_stream() { std::fclose(file); }
    std::string text() const
    {
        std::fflush(file);
        std::rewind(file);
        std::string out;
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
            out.push_back(static_cast<char>(c));
        return out;
    }
    std::FILE* file;
};

}  // namespace

TEST(Progress, ShownOnlyWhenAPersonWatchesAndTheReportGoesElsewhere)
{
    EXPECT_TRUE(should_show_progress(true, false));
    EXPECT_FALSE(should_show_progress(true, true));
    EXPECT_FALSE(should_show_progress(false, false));
    EXPECT_FALSE(should_show_progress(false, true));
}

TEST(Progress, RedrawsAtMostOncePerIntervalAndClearsWhatItDrew)
{
    captured_stream out;
    double now = 100.0;
    progress_line progress(out.file, 4, [&now] { return now; }, 0.25);

    now = 100.1;
    progress.entry_written(1 << 20);  // too soon after the start: nothing drawn
    progress.clear();                 // and nothing to clear
    EXPECT_EQ(out.text(), "");

    now = 100.5;
    progress.entry_written(1 << 20);
    const std::string first = "\rbresk: 2 of 4 entries, 2.0 MiB written, 4.0 MiB/s";
    EXPECT_EQ(out.text(), first);

    now = 100.6;
    progress.entry_written(1 << 20);  // within the interval: no redraw
    EXPECT_EQ(out.text(), first);

    now = 101.0;
    progress.entry_written(1 << 20);
    const std::string second = "\rbresk: 4 of 4 entries, 4.0 MiB written, 4.0 MiB/s";
    EXPECT_EQ(out.text(), first + second);

    progress.clear();
    EXPECT_EQ(out.text(), first + second + "\r" + std::string(second.size() - 1, ' ') + "\r");
}

TEST(Progress, AShorterLineCoversTheLongerOneBeforeIt)
{
    captured_stream out;
    double now = 0;
    progress_line progress(out.file, 2, [&now] { return now; }, 0.25);
    now = 1;
    progress.entry_written(1000u << 20);  // 1000.0 MiB/s
    const std::size_t long_length = out.text().size();
    now = 1000;
    progress.entry_written(0);  // 1.0 MiB/s: a shorter line, padded
    const std::string text = out.text();
    EXPECT_EQ(text.size() - long_length, long_length);
    EXPECT_EQ(text.back(), ' ');
}
