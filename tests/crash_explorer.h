// What a power cut can leave of a run. A killed process still gets its writes to the disk; a
// machine that loses power does not. From the record of a run's file-system calls (syscall_tracer
// --record), the explorer builds every state of the disk that those calls allow at every moment,
// under a model of the file system, checks each against what Velmora promises, and makes each
// distinct state real in a folder, from which the next run must recover.
//
// The models:
// - Journaled (ext4, xfs, NTFS): operations on names reach the disk in order. A file's data is on
//   the disk only after a flush of that file. A name operation is on the disk once a later flush of
//   its folder, or of any file, has completed; until then, any prefix of the name operations may be.
// - Weakest (FAT, no journal): before a flush of the folder, any subset of the folder's name
//   operations may be on the disk, in any order. A file's unflushed data may be missing or partly
//   written.
#ifndef VELMORA_TESTS_CRASH_EXPLORER_H
#define VELMORA_TESTS_CRASH_EXPLORER_H

#include "velmora_fixture.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace velmora_test {

enum class FileSystemModel { Journaled, Weakest };

const char *model_name(FileSystemModel model);

// The disk as a run finds it: the folder's whole path, every file below the model folder by its
// "device:inode", with its bytes, and the names in the folder itself. Reading it puts everything on
// the disk first; `unflushed` then says which files the test wrote last without a flush, and what
// the disk still holds of them: the player, or a run that was killed, may have just written them.
struct DiskBefore {
    std::filesystem::path folder;
    std::string folder_file;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> unflushed;
    // Names that the test set last without a flush of the folder: each name and the file it names
    // now, where the disk still holds the earlier file of `names`.
    std::map<std::string, std::string> unflushed_names;
};
DiskBefore read_disk(const ModelFolder &folder);

// Marks the name `name` in the folder as renamed over an earlier file without a flush of the folder:
// the disk still holds that earlier file, with `earlier` bytes, under the name, as where a run was
// killed after its rename and before it flushed the folder.
void leave_rename_unflushed(DiskBefore &before, const ModelFolder &folder, const std::string &name,
                            const std::string &earlier);

// Marks the file `name` in the folder as written without a flush: the disk holds `on_disk` of it.
void leave_unflushed(DiskBefore &before, const ModelFolder &folder, const std::string &name,
                     const std::string &on_disk);

// Several records of one run, from several processes, merged in the order of their moments.
std::string merge_records(const std::vector<std::string> &records);

struct Exploration {
    std::size_t moments = 0;
    std::size_t states = 0;   // crash states checked, each moment's own counted once
    std::size_t distinct = 0; // of those, the different ones, each rebuilt for the next run
    std::vector<std::string> faults;
};

// Explores every crash state of a run with `arguments` ({"2"}, {"--restore"}) that put the bytes
// `brought` in place of Orbanex.mtl and ended with status 0. Each state must keep Orbanex.mtl whole,
// old or new, and every look that was in the folder; once the run has ended, the new look must be
// on the disk. Then every distinct state is made real in a new folder, and the next run with the
// same arguments there must recover: bring the same look, remove the staging copies that were left,
// and lose no look.
Exploration explore(const std::string &record, const DiskBefore &before, FileSystemModel model,
                    const std::vector<std::string> &arguments, const std::string &brought);

} // namespace velmora_test

#endif
