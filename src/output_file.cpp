// output_file.cpp: creating, replacing, writing and closing one output file.
#include "output_file.h"

#include "bresk_error.h"

#include <algorithm>
#include <cerrno>
#include <utility>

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

output_file::output_file(const std::string& name, const file_identity& archive, const stop_check& stop)
    : name_(name), stop_(stop)
{
    // Where nothing stands at the name yet, the new file is neither the
    // archive nor anything to keep: one call does it all.
    descriptor_ = create_new_for_writing(name);
    if (descriptor_ >= 0) {
        made_ = true;
        regular_ = true;
        return;
    }
    if (errno != EEXIST)
        throw bresk_error(ERR_OPEN_FAILED, name, "cannot create the file: " + system_cause());

    name_status standing;
    if (!look_at_name(name, standing))
        throw bresk_error(ERR_OPEN_FAILED, name,
                          "cannot tell whether it is the archive being unpacked: " + system_cause());
    if (standing.kind == name_kind::directory) {
        errno = EISDIR;
        throw bresk_error(ERR_OPEN_FAILED, name, "cannot create the file: " + system_cause());
    }
    // What the name reaches may be the archive only where it reaches
    // something; where either identity is unknown, nothing is done on a guess.
    const file_identity& reached = standing.reaches;
    if (reached.known && !archive.known)
        throw bresk_error(ERR_OPEN_FAILED, name,
                          "cannot tell whether it is the archive being unpacked: the archive's identity is unknown");
    if (reached.same_as(archive))
        throw bresk_error(ERR_OPEN_FAILED, name, "is the archive being unpacked; not overwritten");

    if (standing.kind == name_kind::written_in_place) {
        open_in_place();
        return;
    }
    open_replacement();
}

void output_file::open_in_place()
{
    // A FIFO or a device holds nothing to lose: it is written as it stands.
    // Opened without waiting, a FIFO that no reader holds open is refused
    // (ENXIO): it is opened again each slice until a reader comes or the
    // stop says so. What it took cannot be taken back, so a failure here is
    // never tried again.
    for (;;) {
        descriptor_ = open_existing_for_writing(name_);
        if (descriptor_ >= 0)
            return;
        if (errno == EINTR)
            throw entry_stopped{};  // only a stop interrupts it
        if (errno != ENXIO)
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

void output_file::open_replacement()
{
    descriptor_ = create_beside(name_, waiting_);
    if (descriptor_ < 0)
        throw bresk_error(ERR_OPEN_FAILED, name_, "cannot create the file: " + system_cause());
    made_ = true;
    replaces_ = true;
    regular_ = true;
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

void output_file::write(const unsigned char* bytes, std::size_t size)
{
    while (size != 0) {
        const long long put = write_some(descriptor_, bytes, size);
        if (put < 0 && !regular_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for_room();
            continue;
        }
        if (put < 0 && errno == EINTR)
            throw entry_stopped{};  // only a stop interrupts a write
        if (put <= 0) {
            if (put == 0)
                errno = ENOSPC;
            fail("write");
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
        written_ += static_cast<std::uint64_t>(put);
    }
}

bool output_file::extend_to(std::uint64_t size, const stop_check& stop)
{
    if (size <= written_)
        return true;
    if (!regular_) {
        // Nothing to extend on a FIFO or a device: the zeros are written,
        // with a look at the stop every MiB.
        static const unsigned char zeros[1 << 16] = {};
        for (unsigned piece = 0; written_ < size; ++piece) {
            if (piece % 16 == 0 && stop && stop())
                return false;
            write(zeros, static_cast<std::size_t>(std::min<std::uint64_t>(size - written_, sizeof zeros)));
        }
        return true;
    }
    if (!resize_file(descriptor_, size))
        fail("write");
    written_ = size;
    return true;
}

written_file output_file::close()
{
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
    return written_file(name_, waiting_, made_ ? identity : file_identity{});
}

void output_file::discard()
{
    if (descriptor_ < 0)
        return;
    // Compared while the file is still open, so that its identity is sure.
    const file_identity identity = made_ ? identity_of(descriptor_) : file_identity{};
    close_descriptor(descriptor_);
    descriptor_ = -1;
    if (!made_)
        return;
    // A nameless replacement vanishes with its descriptor.
    if (replaces_ && waiting_.empty())
        return;
    written_file(name_, waiting_, identity).take_back();
}
