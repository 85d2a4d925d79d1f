// platform.h: the few system calls whose form differs between POSIX and
// Windows: opening files by UTF-8 name, their identity, the cause of a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Which file a handle refers to, whatever name or link reached it.
struct file_identity {
    std::uint64_t device = 0;  // st_dev, or the volume serial number on Windows
    std::uint64_t file = 0;    // st_ino, or the file index on Windows
    bool known = false;

    bool same_as(const file_identity& other) const
    {
        return known && other.known && device == other.device && file == other.file;
    }
};

// The system's text for the last failure (errno).
std::string system_cause();

// --- waits that a stop ends ---
// A stop signal's handler wakes every wait that can last (on a FIFO, a
// device or a pipe) through a pipe of its own that it writes a byte to and
// nobody reads, so that once woken the waits stay woken. Opened once, before
// the handlers are installed; false where it cannot be (the waits then end
// only by their own look at the stop, every WAIT_SLICE_MS).
bool open_stop_pipe();
// From the signal handler: one write, safe there.
void wake_stop_waits() noexcept;
// True once wake_stop_waits() has been called, pipe or none.
bool stop_waits_woken();
// The longest a wait lasts before its caller looks at its stop again.
constexpr int WAIT_SLICE_MS = 100;
enum class wait_end { ready, woken, timed_out };
// Waits up to `milliseconds` for `descriptor` to take a write; -1 for no
// descriptor (only the stop pipe, or the time, ends the wait).
wait_end wait_to_write(int descriptor, int milliseconds);

// Opens `path` for reading, or returns -1 with errno set. Opening does not
// wait for a FIFO's writer.
int open_for_reading(const std::string& path);
// Holds the file that stands at `path` (a FIFO or a device) without opening
// it for reading or writing, so that opening it later reaches that file
// whatever comes to stand at the name meanwhile. Returns -1 with errno set
// where the system cannot (the name is then opened again each time).
int hold_file(const std::string& path);
// Opens `path`, which exists, for writing as it stands (a FIFO or a device),
// without waiting: a write that would wait fails with EAGAIN, and a FIFO
// that no reader holds open is not opened (ENXIO). Where `held` is not -1,
// opens the file it holds instead. Returns -1 with errno set.
int open_existing_for_writing(const std::string& path, int held = -1);
// Creates `path` for writing only where nothing stands at that name yet (not
// even a link), or returns -1 with errno set (EEXIST where something does).
int create_new_for_writing(const std::string& path);
// Closes a descriptor; 0, or -1 with errno set. Interrupted counts as
// closed: the descriptor is gone either way, and closing it again could close
// another thread's.
int close_descriptor(int descriptor);
// Removes a file; errors are ignored (used only to take back this run's output).
void remove_file(const std::string& path);

// What stands at a name, seen without following a link there.
enum class name_kind {
    nothing,
    directory,
    written_in_place,  // a FIFO, a device or a socket: it holds no content to lose
    replaceable,       // a file, or a link to anything
};
struct name_status {
    name_kind kind = name_kind::nothing;
    bool fifo = false;  // written in place, and a FIFO: it may wait for a reader
    // What the name reaches, following links; unknown for a link that
    // reaches nothing.
    file_identity reaches;
};
// Looks at `path`. Returns false with errno set when the system cannot tell,
// including what an existing link reaches. Nothing stands at a name whose
// folder is missing or no folder, or that is too long for any file.
bool look_at_name(const std::string& path, name_status& status);
// The identity of what stands at `path` itself (a link is not followed);
// unknown where nothing does or the system cannot tell.
file_identity identity_at(const std::string& path);

// Whether create_beside may make nameless files where the system offers
// them (the default). Off, every file is made at a hidden name, as on a
// system without nameless files, so that the tests run that way here too.
void allow_nameless_files(bool allowed);

// Creates a new file for writing in the folder of `path`, to take its place
// later: nameless where the system offers it (`temporary_name` then stays
// empty), else under a unique name beside it. Returns -1 with errno set.
int create_beside(const std::string& path, std::string& temporary_name);
// Gives a new file from create_beside the name `path`, where nothing stands
// there (not even a link): a nameless one (`temporary_name` empty) through
// its descriptor, still open; one at `temporary_name` by moving it there.
// Returns false with errno set, EEXIST where something stands at `path`.
bool give_new_name(int descriptor, const std::string& temporary_name, const std::string& path);
// Gives a nameless file from create_beside a unique name beside `path`.
// Returns false with errno set.
bool name_beside(int descriptor, const std::string& path, std::string& temporary_name);
// Puts the file `from` at the name `to` in one step, replacing what stands
// there (a link itself, not what it reaches). Returns false with errno set.
bool replace_name(const std::string& from, const std::string& to);
// The same, where the system can swap two names in one step: what stood at
// `to` is then left at `from`, for the caller to remove. Returns false with
// errno set where it cannot (ENOSYS where the system has no such call);
// nothing has changed then.
bool swap_names(const std::string& from, const std::string& to);

bool is_directory(int descriptor);
bool is_directory(const std::string& path);
// The file's size, or -1 with errno set.
std::int64_t file_size(int descriptor);
// Cuts or extends a regular file to `size`; extending adds zeros (a hole
// where the file system keeps them).
bool resize_file(int descriptor, std::uint64_t size);
file_identity identity_of(int descriptor);

// Positional read and write that leave no shared file position behind, so
// that threads may use one descriptor at once. Return the count or -1.
long long read_at(int descriptor, std::uint64_t position, void* into, std::size_t size);
// Writes at most 64 MiB in one call: larger writes on some systems fail with a
// cause that does not say why (a full disk reads as "Invalid argument").
// A call that a stop interrupted fails with EINTR.
long long write_some(int descriptor, const void* from, std::size_t size);
// Has the disk space for a regular file's bytes from `offset` on, `size`
// of them, before they are written, its size kept: writing into space had
// beforehand costs the file system about half as much on ext4. False where
// the system or the file system has no such call, or the space cannot be
// had; the writes then find room as they go, or fail as they would.
bool reserve_space(int descriptor, std::uint64_t offset, std::uint64_t size);
// Writes at `position` of a regular file, at most 64 MiB in one call, with
// no shared file position used or left behind: threads may write their own
// parts of one file at once.
long long write_at(int descriptor, std::uint64_t position, const void* from, std::size_t size);
// Copies up to `size` bytes of the regular file `from`, from `position` on
// (no shared file position used), to the regular file `to` at its file
// position, in the kernel: where both lie on a file system that copies
// between its files itself, where the bytes are (the server of a network
// folder), by that file system, so that none of them crosses the network
// or this process; elsewhere on Linux through a pipe of the calling
// thread's, their pages spliced in and out (at most 1 MiB a call), one
// copy where a read and a write make two. Returns the count (0 at the end
// of `from`), or -1 with errno set where it fails or the system will not
// (Windows): the caller then reads and writes the bytes itself, and meets
// any failure there as it would anyway.
long long copy_in_kernel(int from, std::uint64_t position, int to, std::size_t size);
// How copy_in_kernel copies: as above (the default); never; or, so that the
// tests run every way on any file system, always through the pipe, or
// always by the file system's own copy where the system has one.
enum class kernel_copies { never, where_the_files_are, through_a_pipe, by_the_file_system };
void make_kernel_copies(kernel_copies when);
// The way between two files, asked of their file systems once (a call for
// each), for a caller that copies many pieces between the same two, and
// the copy that way.
enum class kernel_copy_way { by_the_file_system, through_a_pipe, not_at_all };
kernel_copy_way kernel_copy_way_between(int from, int to);
long long copy_in_kernel(int from, std::uint64_t position, int to, std::size_t size, kernel_copy_way way);

// The same for a descriptor that others share and that may block (standard
// output into a pipe or a terminal): where it is not a regular file, each
// write waits until it cannot block, or fails with EINTR once a stop woke it.
long long write_waking(int descriptor, const void* from, std::size_t size);

// The form of a Windows path (UTF-8) that the file calls take past the
// classic limit of 260 characters: absolute, with `\\?\` before it (or
// `\\?\UNC\` before a network name), backslashes only, and no `.` or `..`,
// which that form no longer resolves. A relative name is taken against
// `current_directory`. A name whose absolute form is short enough for every
// call is given back as it was. Pure text work, so it is tested everywhere.
std::string windows_long_path(const std::string& path, const std::string& current_directory);

// --- hidden names beside an output name ---
// A file being written, or waiting for its turn, beside the name NAME in a
// folder is at ".NAME.bresk-TOKEN-N": hidden, marked as this program's, and
// unique by the run that made it (TOKEN, 16 hex digits that each process
// draws at random, so that runs in other PID namespaces or on other
// machines sharing the folder never share one) and a counter of that run.
// `path` may hold a folder part, which the hidden name keeps.
// `short_form`: ".bresk-TOKEN-N" alone, for a NAME too long to be kept in
// it; such a file is never taken for what a killed run left.
std::string hidden_name_beside(const std::string& path, const std::string& token, unsigned counter,
                               bool short_form = false);
// Takes a file name (no folder part) apart: true for a hidden name beside
// another, with that NAME and TOKEN.
bool take_hidden_name_apart(const std::string& file_name, std::string& name, std::string& token);
// This process's token, drawn once.
const std::string& this_run_token();
// The folder part of `path`, with its last separator; empty for a bare name.
std::string folder_part(const std::string& path);

// --- the proof that a run has ended ---
// Before a process makes its first hidden name in a folder, it makes
// ".bresk-TOKEN.lock" there and holds it until release_hidden_name_claims():
// locked (flock) on POSIX systems, open without sharing its deletion on
// Windows. The system lets go of it when the process ends, however it ends,
// so that another run can tell, in any namespace and from any machine that
// shares the folder and its locks, that the hidden names of TOKEN are no
// longer used.
// `folder`: a folder part, as folder_part() gives it. Returns false where
// the file or its lock cannot be had: the hidden names are made all the
// same, and no other run will ever take them for leftovers.
bool claim_hidden_names(const std::string& folder);
// Removes this process's lock files: at the end of a run, once what it left
// at hidden names is gone.
void release_hidden_name_claims();
// The path of the lock file of `token` in `folder` (a folder part).
std::string lock_file_name(const std::string& folder, const std::string& token);
// Recognises a lock file's name (no folder part) and its TOKEN.
bool take_lock_name_apart(const std::string& file_name, std::string& token);
enum class run_standing {
    running,  // its lock is held: it may still use its hidden names
    ended,    // nothing holds its lock: its lock file may go once its names are gone
    unknown,  // no lock file, or none that can be asked: its names stay
};
// Where the run of `token` stands, by its lock file in `folder` (a folder
// part). This process's own token is always running.
run_standing standing_of_run(const std::string& folder, const std::string& token);

// The names in a folder ("." and ".." aside), and apart those of the FIFOs,
// devices and sockets among them, which are written in place; false with
// errno set where it cannot be read.
bool names_in_folder(const std::string& folder, std::vector<std::string>& names,
                     std::vector<std::string>& written_in_place);

#ifdef _WIN32
std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* wide);
#endif
