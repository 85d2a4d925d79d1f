// guard_support.h: what the stop, damage-line and hidden-name guards share:
// the switch for nameless files held off for one test, the names a run left
// hidden in a folder, and an archive whose one entry is a long stream that
// inflates about 1000 to 1.
#pragma once

#include "test_support.h"

#include "platform.h"

#include <string>
#include <vector>

// While one lives, every new file is made at a hidden name, as on a system
// without nameless files; the switch is on again at its end, whatever the
// test did.
class nameless_files_off {
public:
    nameless_files_off() { allow_nameless_files(false); }
    ~nameless_files_off() { allow_nameless_files(true); }
    nameless_files_off(const nameless_files_off&) = delete;
    nameless_files_off& operator=(const nameless_files_off&) = delete;
};

// The names in `work` that this program hides beside an output name,
// ".NAME.bresk-" and what marks the run and the file.
inline std::vector<std::string> hidden_names_in(const scratch_directory& work)
{
    std::vector<std::string> hidden;
    for (const std::string& name : work.list()) {
        const std::size_t mark = name.find(".bresk-");
        if (name.size() > 1 && name[0] == '.' && mark != std::string::npos && mark > 1)
            hidden.push_back(name);
    }
    return hidden;
}

// An archive of one compressed entry: `size` zeros at level 9, a stream far
// shorter than one input window, so that while it inflates only its output
// windows pass.
inline byte_vector archive_of_zeros(std::size_t size)
{
    const byte_vector stream = zlib_compress(filled(size, 0), 9);
    return build_archive(archive_of({raw_entry(stream, static_cast<std::int32_t>(stream.size()),
                                               static_cast<std::int32_t>(size))}))
        .data;
}
