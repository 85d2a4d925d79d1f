// output_file.cpp: creating, replacing, writing and closing one output file.
#include "output_file.h"

#include "bresk_error.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

written_file::written_file(std::string name, std::string waiting, file_identity identity)
    : name_(std::move(name)), waiting_(std::move(waiting)), identity_(identity)
{
}

void written_file::put_in_place(std::string& put_aside)
{
    put_aside.clear();
    if (waiting_.empty())
        return;
    if (swap_names(waiting_, name_)) {
        put_aside = waiting_;
        waiting_.clear();
        return;
    }
    if (!replace_name(waiting_, name_)) {
        const std::string cause = system_cause();
        take_back();
        throw bresk_error(ERR_WRITE_FAILED, name_, "cannot put the new file in place: " + cause);
    }
    waiting_.clear();
}

void written_file::take_back() const
{
    const std::string& path = waiting_.empty() ? name_ : waiting_;
    if (identity_.known && identity_at(path).same_as(identity_))
        remove_file(path);
}

output_file::output_file(const std::string& name, const file_identity& archive, const stop_check& stop,
                         bool listed_free)
    : name_(name), archive_(archive), stop_(stop)
{
    if (listed_free) {
        open_beside(false);
        return;
    }
    name_status standing;
    if (!look_at_name(name, standing))
        throw bresk_error(ERR_OPEN_FAILED, name,
                          "cannot tell whether it is the archive being unpacked: " + system_cause());
    if (standing.kind == name_kind::nothing) {
        // Written beside the name and given it only once whole, so that a
        // run killed part-way leaves no cut-short file at an entry's name.
        open_beside(false);
        return;
    }
    refuse_unless_replaceable(standing);
    if (standing.kind == name_kind::written_in_place) {
        open_in_place(standing);
        return;
    }
    open_beside(true);
}

void output_file::refuse_unless_replaceable(const name_status& standing) const
{
    if (standing.kind == name_kind::directory) {
        errno = EISDIR;
        throw bresk_error(ERR_OPEN_FAILED, name_, "cannot create the file: " + system_cause());
    }
    // What the name reaches may be the archive only where it reaches
    // something; where either identity is unknown, nothing is done on a guess.
    const file_identity& reached = standing.reaches;
    if (reached.known && !archive_.known)
        throw bresk_error(ERR_OPEN_FAILED, name_,
                          "cannot tell whether it is the archive being unpacked: the archive's identity is unknown");
    if (reached.same_as(archive_))
        throw bresk_error(ERR_OPEN_FAILED, name_, "is the archive being unpacked; not overwritten");
}

void output_file::open_beside(bool replaces)
{
    descriptor_ = create_beside(name_, waiting_);
    if (descriptor_ < 0)
        throw bresk_error(ERR_OPEN_FAILED, name_, "cannot create the file: " + system_cause());
    made_ = true;
    replaces_ = replaces;
    regular_ = true;
}

void output_file::open_in_place(const name_status& seen)
{
    // A FIFO or a device holds nothing to lose: it is written as it stands.
    // Opened without waiting, a FIFO that no reader holds open is refused
    // (ENXIO): it is opened again each slice until a reader comes or the
    // stop says so, through a hold on it, so that it is the FIFO that stood
    // there even if another file takes its name meanwhile. What it took
    // cannot be taken back, so a failure here is never tried again.
    struct hold {
        int descriptor;
        ~hold()
        {
            if (descriptor >= 0)
                close_descriptor(descriptor);
        }
    } const held{hold_file(name_)};
    if (held.descriptor >= 0 && !identity_of(held.descriptor).same_as(seen.reaches)) {
        errno = EEXIST;
        throw bresk_error(ERR_OPEN_FAILED, name_, "cannot create the file: " + system_cause(), false);
    }
    for (;;) {
        descriptor_ = open_existing_for_writing(name_, held.descriptor);
        if (descriptor_ >= 0)
            return;
        if (errno == EINTR)
            throw entry_stopped{};  // only a stop interrupts it
        // ENXIO from anything but a FIFO (a socket, a device without its
        // driver) never changes.
        if (errno != ENXIO || !seen.fifo)
            throw bresk_error(ERR_OPEN_FAILED, name_, "cannot create the file: " + system_cause(), false);
        wait_to_write(-1, WAIT_SLICE_MS);
        if (stop_ && stop_())
            throw entry_stopped{};
    }
}

void output_file::wait_for_room() const
{
    wait_to_write(descriptor_, WAIT_SLICE_MS);
    if (stop_ && stop_())
        throw entry_stopped{};
}

output_file::~output_file()
{
    if (descriptor_ >= 0)
        discard();
}

void output_file::fail(const char* doing) const
{
    // A FIFO or a device written part-way cannot be written again from the start.
    throw bresk_error(ERR_WRITE_FAILED, name_, std::string("cannot ") + doing + " the file: " + system_cause(),
                      regular_);
}

void output_file::write_failed(long long put) const
{
    if (put < 0 && errno == EINTR)
        throw entry_stopped{};  // only a stop interrupts a write
    if (put == 0)
        errno = ENOSPC;
    fail("write");
}

void output_file::write(const unsigned char* bytes, std::size_t size)
{
    while (size != 0) {
        const long long put = write_some(descriptor_, bytes, size);
        if (put < 0 && !regular_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for_room();
            continue;
        }
        if (put <= 0)
            write_failed(put);
        bytes += put;
        size -= static_cast<std::size_t>(put);
        written_ += static_cast<std::uint64_t>(put);
    }
}

void output_file::write_at(std::uint64_t offset, const unsigned char* bytes, std::size_t size)
{
    while (size != 0) {
        const long long put = ::write_at(descriptor_, offset, bytes, size);
        if (put <= 0)
            write_failed(put);
        bytes += put;
        size -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
        std::uint64_t end = written_.load(std::memory_order_relaxed);
        while (end < offset && !written_.compare_exchange_weak(end, offset, std::memory_order_relaxed)) {
        }
    }
}

void output_file::reserve(std::uint64_t end)
{
    if (!regular_ || end <= reserved_)
        return;
    if (reserve_space(descriptor_, reserved_, end - reserved_))
        reserved_ = end;
}

std::size_t output_file::copy_in(int descriptor, std::uint64_t position, std::size_t size)
{
    if (!regular_)
        return 0;
    // The way is asked once an entry, not for each of its pieces.
    if (copy_way_from_ != descriptor) {
        copy_way_ = kernel_copy_way_between(descriptor, descriptor_);
        copy_way_from_ = descriptor;
    }
    const long long put = copy_in_kernel(descriptor, position, descriptor_, size, copy_way_);
    if (put <= 0)
        return 0;
    written_ += static_cast<std::uint64_t>(put);
    return static_cast<std::size_t>(put);
}

bool output_file::extend_to(std::uint64_t written, std::uint64_t size, const stop_check& stop)
{
    // Nothing to extend on a FIFO or a device: the zeros are written.
    if (!regular_)
        return byte_sink::extend_to(written, size, stop);
    if (size <= written_)
        return true;
    if (!resize_file(descriptor_, size))
        fail("write");
    written_ = size;
    return true;
}

written_file output_file::close()
{
    // The space had past the file's end is given back: a stream that ended
    // early, or a run that reserved ahead of where it failed.
    if (reserved_ > written_ && !resize_file(descriptor_, written_))
        fail("write");
    if (made_ && !replaces_ && waiting_.empty() && !give_new_name(descriptor_, waiting_, name_))
        something_came_to_stand();
    // A nameless replacement gets a name beside its place now, so that it
    // needs no descriptor while it waits for its turn.
    if (replaces_ && waiting_.empty() && !name_beside(descriptor_, name_, waiting_))
        fail("write");
    const file_identity identity = made_ ? identity_of(descriptor_) : file_identity{};
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (close_descriptor(descriptor) != 0) {
        const int error = errno;
        written_file(name_, waiting_, identity).take_back();
        errno = error;
        fail("close");
    }
    // A new file made under a hidden name is moved to its own, where the
    // system moves only to a name that nothing holds.
    if (made_ && !replaces_ && !waiting_.empty()) {
        if (give_new_name(-1, waiting_, name_)) {
            waiting_.clear();
        } else {
            try {
                something_came_to_stand();
            } catch (...) {
                written_file(name_, waiting_, identity).take_back();
                throw;
            }
        }
    }
    return written_file(name_, waiting_, made_ ? identity : file_identity{});
}

void output_file::something_came_to_stand()
{
    // The name was free when the entry began. Whatever stands there now is
    // looked at as it would have been then: a file or a link is replaced at
    // the entry's turn, anything else refuses the entry.
    const auto cannot_create = [this] {
        throw bresk_error(ERR_OPEN_FAILED, name_, "cannot create the file: " + system_cause());
    };
    if (errno != EEXIST)
        cannot_create();
    name_status standing;
    if (!look_at_name(name_, standing))
        throw bresk_error(ERR_OPEN_FAILED, name_,
                          "cannot tell whether it is the archive being unpacked: " + system_cause());
    if (standing.kind == name_kind::nothing || standing.kind == name_kind::written_in_place) {
        errno = EEXIST;
        cannot_create();
    }
    refuse_unless_replaceable(standing);
    replaces_ = true;
}

void output_file::discard()
{
    if (descriptor_ < 0)
        return;
    // Compared while the file is still open, so that its identity is sure.
    const file_identity identity = made_ ? identity_of(descriptor_) : file_identity{};
    close_descriptor(descriptor_);
    descriptor_ = -1;
    // A nameless file vanishes with its descriptor.
    if (!made_ || waiting_.empty())
        return;
    written_file(name_, waiting_, identity).take_back();
}

output_folder look_at_output_folder(const std::string& base_name,
                                    const std::function<bool(const std::string&)>& is_ours)
{
    const std::string folder = folder_part(base_name);
    std::vector<std::string> names;
    output_folder seen;
    if (!names_in_folder(folder.empty() ? "." : folder, names, seen.in_place))
        return {};
    seen.listed = true;
    // A run's hidden names are removed only once its lock says it has
    // ended, asked once a run; its lock file goes once none of its names
    // is left in the folder (beside other runs' names, say).
    struct judged {
        run_standing standing;
        bool names_left = false;
    };
    std::map<std::string, judged> runs;
    const auto run_of = [&](const std::string& token) -> judged& {
        auto known = runs.find(token);
        if (known == runs.end())
            known = runs.emplace(token, judged{standing_of_run(folder, token)}).first;
        return known->second;
    };
    for (const std::string& name : names) {
        std::string beside;
        std::string token;
        if (take_lock_name_apart(name, token)) {
            run_of(token);
            continue;
        }
        if (!take_hidden_name_apart(name, beside, token)) {
            if (is_ours(name))
                seen.standing.push_back(name);
            continue;
        }
        judged& run = run_of(token);
        if (!is_ours(beside) || run.standing != run_standing::ended || is_directory(folder + name)) {
            run.names_left = true;
            continue;
        }
        remove_file(folder + name);
        if (identity_at(folder + name).known)
            run.names_left = true;  // it could not be removed
    }
    for (const auto& [token, run] : runs)
        if (run.standing == run_standing::ended && !run.names_left)
            remove_file(lock_file_name(folder, token));
    seen.in_place.erase(std::remove_if(seen.in_place.begin(), seen.in_place.end(),
                                       [&](const std::string& name) { return !is_ours(name); }),
                        seen.in_place.end());
    seen.standing.insert(seen.standing.end(), seen.in_place.begin(), seen.in_place.end());
    return seen;
}
