// output_file.h: writing one entry's file without ever losing what stood at
// its name: the entry is written beside its name and given it only once
// whole (an existing file or link is replaced then, in one step), the
// archive itself is never touched, and only what this run made is ever
// removed.
#pragma once

#include "byte_doors.h"
#include "platform.h"
#include "stop_flag.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a complete entry left on disk: its file under its name, or a whole
// replacement waiting beside the name for its turn.
class written_file {
public:
    written_file() = default;
    written_file(std::string name, std::string waiting, file_identity identity);

    // Puts a waiting replacement at its name; nothing to do for the others.
    // Where the system swaps the two names, `put_aside` gets the name beside
    // it that the replaced file now has, for the caller to remove when it
    // suits; else it stays empty and the replaced file is gone. Throws
    // bresk_error (ERR_WRITE_FAILED), having removed the replacement.
    void put_in_place(std::string& put_aside);
    // Removes what this run wrote, if its name still refers to it: another
    // run may have put its own file there since.
    void take_back() const;

private:
    std::string name_;
    std::string waiting_;     // the replacement's name beside it; empty when none waits
    file_identity identity_;  // of the file this run wrote
};

class output_file : public byte_sink {
public:
    // Opens the way to write an entry to `name`: a new file beside it,
    // nameless where the system offers that, else at a hidden name. Where
    // nothing stands, it takes the name when closed; where a file or a link
    // stands, it replaces it once complete and its turn comes (the link
    // itself is replaced, not what it reaches). A FIFO or a device is
    // written as it stands. A name that is the archive (through a link or
    // another name), or whose identity cannot be read while the archive's
    // must be compared, is refused. A FIFO waits for a reader and a device
    // for room, and `stop` is asked while they wait: entry_stopped is thrown
    // when it says so. Throws bresk_error: ERR_OPEN_FAILED.
    // `listed_free`: the output folder's listing at the start of the run
    // showed nothing at the name. The name is then not looked at again: a
    // look at each name, while other threads link new names into the same
    // folder, waits on them (on Linux it made 20,000 small entries on 15
    // threads three times slower). What comes to stand there meanwhile is
    // met when the file takes its name, which refuses a name that anything
    // holds, and is judged then: a file or a link is replaced in its turn,
    // the archive is refused, and anything else refuses the entry.
    output_file(const std::string& name, const file_identity& archive, const stop_check& stop = {},
                bool listed_free = false);
    // Takes back what close() was not reached for: see discard().
    ~output_file() override;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Each throws bresk_error (ERR_WRITE_FAILED) with the system's cause, or
    // entry_stopped where a wait gave up for a stop.
    void write(const unsigned char* bytes, std::size_t size) override;
    // A new file can be written at any offset; a FIFO or a device cannot.
    bool positioned() const override { return regular_; }
    void write_at(std::uint64_t offset, const unsigned char* bytes, std::size_t size) override;
    void reserve(std::uint64_t end) override;
    // In the kernel, into a new file; nothing into a FIFO or a device.
    std::size_t copy_in(int descriptor, std::uint64_t position, std::size_t size) override;
    // A hole where the file system keeps them; written zeros on a FIFO or
    // a device.
    bool extend_to(std::uint64_t written, std::uint64_t size, const stop_check& stop) override;
    // Closes the complete file: a new one now stands at its name, a
    // replacement waits beside it for put_in_place().
    written_file close();
    // Closes without a word and removes what this made, the file beside the
    // name. What stood at the name stays as it was.
    void discard();

private:
    [[noreturn]] void fail(const char* doing) const;
    // What a write call put, where it put nothing: a stop ended it
    // (entry_stopped), else it failed, nothing put counting as a full disk.
    [[noreturn]] void write_failed(long long put) const;
    void open_beside(bool replaces);
    // `seen`: the FIFO or device seen at the name.
    void open_in_place(const name_status& seen);
    // Throws where what stands at the name may not be replaced: a folder,
    // or the archive (or what cannot be told apart from it).
    void refuse_unless_replaceable(const name_status& standing) const;
    // A new file could not take its name (errno): where a file or a link
    // came to stand there meanwhile, it is replaced instead; else throws.
    void something_came_to_stand();
    // Waits a slice for room to write in a FIFO or a device; throws
    // entry_stopped where the stop says so.
    void wait_for_room() const;

    std::string name_;
    file_identity archive_;
    stop_check stop_;
    std::string waiting_;   // the hidden name beside `name_`; empty while nameless
    int descriptor_ = -1;
    bool made_ = false;     // this made the file it writes (not a FIFO that stood there)
    bool replaces_ = false; // it replaces what stands at the name once complete
    bool regular_ = false;  // false for a FIFO or a device: zeros are written, not a hole
    std::atomic<std::uint64_t> written_{0};  // the end of what is written
    std::uint64_t reserved_ = 0;             // the end of the disk space had ahead
    kernel_copy_way copy_way_ = kernel_copy_way::not_at_all;
    int copy_way_from_ = -1;  // the descriptor copy_way_ was asked for
};

// What stood in the output folder when the run began.
struct output_folder {
    bool listed = false;                // false where it could not be read
    std::vector<std::string> standing;  // the accepted names at which anything stands
    std::vector<std::string> in_place;  // those of them written in place (FIFOs, devices)
};

// Looks at the folder of `base_name` once, before a run writes there.
// Removes what a run killed outright left at hidden names beside the names
// that `is_ours` accepts (a file name, without the folder): the files of
// runs whose lock shows them ended (see standing_of_run), which no running
// one can still use, and an ended run's lock file once none of its names
// is left; what cannot be proved ended or removed stays. Returns what
// stands at the names that `is_ours` accepts.
output_folder look_at_output_folder(const std::string& base_name,
                                    const std::function<bool(const std::string&)>& is_ours);
