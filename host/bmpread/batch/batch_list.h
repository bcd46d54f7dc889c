// The conversions of a batch (convert -o DIR): the files named, the BMP files
// under the directories named (-r) and the names of a list (--files-from),
// each with the path of its output below DIR. Every clash of two outputs is
// reported before anything is written.
#ifndef BMPREAD_BATCH_LIST_H
#define BMPREAD_BATCH_LIST_H

#include <string>
#include <vector>

#include "commands.h"

namespace bmpread {

struct batch_entry {
    std::string in;   // as named, or the directory as named and the path below it
    std::string out;  // below the output directory, '/' between components
};

struct batch_list {
    std::vector<batch_entry> entries;
    int status = kExitOk;     // else nothing is to be done: the run's status
    bool unreadable = false;  // a directory could not be read (reported): the run fails
};

// Collects the batch's conversions, reporting each problem on stderr. A file
// named on the command line converts to DIR/NAME.EXT; a directory given -r
// keeps the paths below it; a name of a list keeps its own path, from below
// its last ".." component and without a root or drive, so that no output
// lands outside DIR.
batch_list collect_batch(const options &opts, const std::vector<std::string> &args);

}  // namespace bmpread

#endif
