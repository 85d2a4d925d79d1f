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

// On Linux the kernel copies between two files itself, from any position of
// the one to the end of the other, where asked to always; by default only
// between files of a network folder, which this machine's are not; never,
// it declines. The tests so send stored entries both ways here.
TEST(Platform, TheKernelCopiesBetweenFilesWhereAsked)
{
    scratch_directory work;
    const byte_vector content = asset_like_bytes(300000, 5, 1.0);
    write_bytes(work.file("from"), content);
    const int from = open_for_reading(work.file("from"));
    const int to = create_new_for_writing(work.file("to"));
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    make_kernel_copies(kernel_copies::always);
    EXPECT_EQ(copy_in_kernel(from, 1000, to, 5000), 5000);
    EXPECT_EQ(copy_in_kernel(from, content.size() - 10, to, 5000), 10);
    EXPECT_EQ(copy_in_kernel(from, content.size(), to, 5000), 0);
    make_kernel_copies(kernel_copies::never);
    EXPECT_EQ(copy_in_kernel(from, 0, to, 5000), -1);
    make_kernel_copies(kernel_copies::where_the_files_are);
    close_descriptor(from);
    close_descriptor(to);
    byte_vector expected(content.begin() + 1000, content.begin() + 6000);
    expected.insert(expected.end(), content.end() - 10, content.end());
    EXPECT_TRUE(same_bytes(read_bytes(work.file("to")), expected));
}

#endif
