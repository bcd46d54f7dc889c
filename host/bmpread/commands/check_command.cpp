// bmpread check: every row decoded, and the stored data walked for what a
// sound file does not hold.
#include <cstdio>

#include "commands.h"
#include "failure_report.h"
#include "findings.h"
#include "pixel_digests.h"
#include "scan.h"
#include "validate.h"

namespace bmpread {

namespace {

// The problems of one file, as `check` reports them; none when it is sound.
// `warnings` receives what the walk of the stored data found.
std::vector<std::string> problems_of(const twhost::module &m, const options &opts,
                                     const std::string &file, std::string &summary,
                                     std::vector<std::string> &warnings) {
    // Findings are gathered rather than stopping at the first: a short file can be listed for its
    // extent and again for its rows. A failure to open the file ends in the outer handler as a
    // single problem, with the summary still empty.
    std::vector<std::string> problems;
    try {
        const std::shared_ptr<const twhost::source> src = input_source(file, opts);
        const std::unique_ptr<twhost::image> opened = open_image(m, src, opts.request.max_memory);
        twhost::image &img = *opened;
        const twhost::image_info &info = img.info();
        summary = std::to_string(info.width) + " x " + std::to_string(info.height) + ", " +
                  std::to_string(info.bit_count) + " bits, " +
                  twhost::stored_compression_name(info);
        const extent ext = measure(*src, info);
        if (!ext.complete) {
            problems.push_back(describe(ext, info));
        }
        // Has its own try so that a decoding failure is noted and the walk of the stored data
        // below still runs.
        try {
            // The digests are not used; computing them is what makes the rows get decoded.
            pixel_digests(img, opts.request);
        } catch (const twhost::cancelled &) {
            // Handlers are tried in order, so this one stands first: a cancellation must reach
            // run_check and not be listed as a fault of the file.
            throw;
        } catch (const std::exception &e) {
            problems.push_back("the rows cannot all be decoded: " + failure_text(e));
        }
        warnings = validate(*src, info, ext.complete);
        // A faulty colour description counts as a warning, since the pixels can still be read.
        if (!info.colour.problem.empty()) {
            warnings.push_back(info.colour.problem + "; the colours read as stored");
        }
    } catch (const twhost::cancelled &) {
        throw;
    } catch (const std::exception &e) {
        problems.push_back(failure_text(e));
    }
    return problems;
}

}  // namespace

int run_check(const twhost::module &m, const options &opts, const std::vector<std::string> &files) {
    if (!needs_files("check", files)) {
        return kExitUsage;
    }
    // The worst result so far: a failure stays whatever follows, and warnings only replace
    // kExitOk. A file with warnings followed by a sound one still gives 4; followed by a bad one,
    // 1.
    int status = kExitOk;
    for (const std::string &file : files) {
        std::string summary;
        std::vector<std::string> problems, warnings;
        try {
            problems = problems_of(m, opts, file, summary, warnings);
        } catch (const twhost::cancelled &) {
            // Files already finished have had their lines printed; what was found in the current
            // one is dropped.
            std::fprintf(stderr, "bmpread: cancelled\n");
            return kExitCancelled;
        }
        // With no problems, nothing was thrown in problems_of, so the summary is filled in here.
        if (problems.empty() && warnings.empty()) {
            std::printf("OK: %s (%s)\n", file.c_str(), summary.c_str());
        }
        for (const std::string &p : problems) {
            std::printf("%s: %s\n", file.c_str(), p.c_str());
        }
        for (const std::string &w : warnings) {
            std::printf("%s: warning: %s\n", file.c_str(), w.c_str());
        }
        if (!problems.empty()) {
            status = kExitFailed;
        } else if (!warnings.empty() && status == kExitOk) {
            status = kExitWarnings;
        }
        // Output to a pipe or file is buffered, so without this the results of a long run would
        // show up late.
        std::fflush(stdout);
    }
    return status;
}

}  // namespace bmpread
