// The long form of Windows paths, worked out as text on every platform:
// where a name needs it, what it becomes, and names that keep their form.
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

TEST(Platform, WindowsNamesPastTheClassicLimitTakeTheirLongForm)
{
    const std::string long_name(300, 'n');
    const std::string deep = "C:\\Users\\Юрий\\" + std::string(240, 'd');
    struct row {
        std::string path;
        std::string current_directory;
        std::string expected;
    };
    const row rows[] = {
        // Short names stay as they are, whatever their form.
        {"out_b0_0.raw", "C:\\work", "out_b0_0.raw"},
        {"C:/games/data.bresk", "C:\\work", "C:/games/data.bresk"},
        {"..\\x", "C:\\work", "..\\x"},
        // A relative name is taken against the current directory.
        {long_name, "C:\\work", "\\\\?\\C:\\work\\" + long_name},
        {"sub/" + long_name, "C:\\work\\", "\\\\?\\C:\\work\\sub\\" + long_name},
        // `.` and `..` resolved, never above the root; doubled separators go.
        {"..\\..\\..\\" + long_name, "C:\\work\\a", "\\\\?\\C:\\" + long_name},
        {"./a//b/../" + long_name, "C:\\work", "\\\\?\\C:\\work\\a\\" + long_name},
        // Absolute names, with either separator.
        {"D:/x/" + long_name, "C:\\work", "\\\\?\\D:\\x\\" + long_name},
        {deep + "/out_b0_0.raw", "C:\\", "\\\\?\\" + deep + "\\out_b0_0.raw"},
        // Rooted on the current drive.
        {"\\" + long_name, "E:\\work\\x", "\\\\?\\E:\\" + long_name},
        // Network names keep the server and share as their root.
        {"\\\\server\\share\\" + long_name, "C:\\work", "\\\\?\\UNC\\server\\share\\" + long_name},
        {"//server/share/a/../" + long_name, "C:\\work", "\\\\?\\UNC\\server\\share\\" + long_name},
        {long_name, "\\\\server\\share\\dir", "\\\\?\\UNC\\server\\share\\dir\\" + long_name},
        // Already long, or relative to another drive's own directory: as given.
        {"\\\\?\\C:\\" + long_name, "C:\\work", "\\\\?\\C:\\" + long_name},
        {"D:" + long_name, "C:\\work", "D:" + long_name},
    };
    for (const row& r : rows)
        EXPECT_EQ(windows_long_path(r.path, r.current_directory), r.expected) << r.path << " in " << r.current_directory;
}

#ifdef __linux__

// On Linux the kernel copies between two files, from any position of the
// one to the end of the other: by the file system's own copy (by default
// only between files of a network folder, which this machine's are not),
// or through a pipe of the thread's (by default everywhere else); never,
// it declines. Each way copies at most what was asked, and more than a
// pipe holds in pieces.
TEST(Platform, TheKernelCopiesBetweenFilesEachWayAsked)
{
    for (const kernel_copies way :
         {kernel_copies::by_the_file_system, kernel_copies::through_a_pipe, kernel_copies::where_the_files_are}) {
        SCOPED_TRACE(static_cast<int>(way));
        scratch_directory work;
        const byte_vector content = asset_like_bytes(3000000, 5, 1.0);
        write_bytes(work.file("from"), content);
        const int from = open_for_reading(work.file("from"));
        const int to = create_new_for_writing(work.file("to"));
        ASSERT_GE(from, 0);
        ASSERT_GE(to, 0);
        make_kernel_copies(way);
        EXPECT_EQ(copy_in_kernel(from, 1000, to, 5000), 5000);
        // More than a pipe holds, from past the first piece: whatever the
        // calls copy, in order, adds up to it.
        std::uint64_t copied = 0;
        while (copied < 2500000) {
            const long long put = copy_in_kernel(from, 10000 + copied, to, 2500000 - copied);
            ASSERT_GT(put, 0);
            copied += static_cast<std::uint64_t>(put);
        }
        EXPECT_EQ(copied, 2500000u);
        EXPECT_EQ(copy_in_kernel(from, content.size() - 10, to, 5000), 10);
        EXPECT_EQ(copy_in_kernel(from, content.size(), to, 5000), 0);
        make_kernel_copies(kernel_copies::never);
        EXPECT_EQ(copy_in_kernel(from, 0, to, 5000), -1);
        make_kernel_copies(kernel_copies::where_the_files_are);
        close_descriptor(from);
        close_descriptor(to);
        byte_vector expected(content.begin() + 1000, content.begin() + 6000);
        expected.insert(expected.end(), content.begin() + 10000, content.begin() + 2510000);
        expected.insert(expected.end(), content.end() - 10, content.end());
        EXPECT_TRUE(same_bytes(read_bytes(work.file("to")), expected));
    }
}

#endif
