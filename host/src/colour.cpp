// The colour description of 108- and 124-byte headers, and the embedded
// profile's bytes, read by the host from the file: the module delivers only
// the 40-byte header and the stored colour values.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "twdl_host.h"

namespace twhost {

namespace {

using twbmp::kFileHeaderSize;

// A linked profile's name is a path: no system takes one this long.
constexpr uint32_t kMaxLinkedName = 4096;
// An ICC profile's header, and its tag count.
constexpr uint32_t kIccHeaderSize = 128;
// An entry is three 4-byte fields: signature, offset from the start of the profile, and size.
constexpr uint32_t kIccTagEntrySize = 12;
constexpr size_t kIccSignature = 36;  // 'acsp'
// Descriptions longer than this are cut: they are shown on one line.
constexpr size_t kMaxDescription = 256;
// Profiles are read in pieces of this size, so that memory follows the file.
constexpr size_t kReadPiece = 64 * 1024;

// ICC profiles store numbers big-endian, unlike the bitmap's header fields, which go through le32.
uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}
// Packs a four-letter signature the way be32 reads it from a profile, so the two compare directly:
// "desc" gives 0x64657363. The array length of 5 counts the terminating 0 and rejects names of
// another length at compile time.
constexpr uint32_t tag(const char (&name)[5]) {
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
           uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}

// A value outside the four known intents, 0 included, becomes none and is not reported as a
// problem.
rendering_intent intent_of(uint32_t value) {
    switch (value) {
        case twbmp::kIntentImages:
            return rendering_intent::perceptual;
        case twbmp::kIntentGraphics:
            return rendering_intent::relative;
        case twbmp::kIntentBusiness:
            return rendering_intent::saturation;
        case twbmp::kIntentAbsColorimetric:
            return rendering_intent::absolute;
        default:
            return rendering_intent::none;
    }
}

// Text for one line: control characters become '?'.
void append_printable(std::string &out, uint32_t c) {
    // Encodes c as UTF-8, the shortest form for its range. For example 0xE9 gives C3 A9: 0xC0 | 3,
    // then 0x80 | 0x29.
    if (c < 0x20 || c == 0x7F) {
        out += '?';
    } else if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// ASCII text of `size` bytes up to its first 0 byte; other bytes as Latin-1.
std::string latin1_text(const uint8_t *p, size_t size) {
    std::string out;
    // The limit counts bytes of UTF-8, not characters, and is tested before a whole character is
    // added. No character is split, but the last one can carry the text slightly past the limit:
    // 255 bytes plus a two-byte character make 257.
    for (size_t i = 0; i < size && p[i] != 0 && out.size() < kMaxDescription; ++i) {
        append_printable(out, p[i]);
    }
    return out;
}

// The description tag ('desc') of a profile whose tag table has been
// checked: a v2 text description, a v4 multi-localised text (its first
// record) or plain text.
std::string description_of(const std::vector<uint8_t> &p) {
    // Needs a profile that profile_problem accepted: the count, the entries and each tag's offset
    // and size are used here without another bounds check. Only the first 'desc' entry is
    // considered, and a form that cannot be read gives an empty string.
    const uint32_t count = be32(p.data() + kIccHeaderSize);
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t *entry = p.data() + kIccHeaderSize + 4 + size_t(k) * kIccTagEntrySize;
        if (be32(entry) != tag("desc")) {
            continue;
        }
        const uint64_t offset = be32(entry + 4), size = be32(entry + 8);
        // 12 bytes cover the type, the reserved word and the length or record count, so the reads
        // at t + 8 below stay inside the tag.
        if (size < 12) {
            return "";
        }
        const uint8_t *t = p.data() + offset;
        const uint32_t type = be32(t);
        if (type == tag("desc")) {
            // The length comes from the file, so it is clamped to what the tag holds after its 12
            // leading bytes; a tag of 40 bytes yields at most 28 of text.
            const uint64_t length = be32(t + 8);
            return latin1_text(t + 12, size_t(std::min<uint64_t>(length, size - 12)));
        }
        if (type == tag("text")) {
            return latin1_text(t + 8, size_t(size - 8));
        }
        // The first record starts at byte 16, with language and country codes, then the length at
        // 20 and the offset at 24; hence the minimum of 28 bytes.
        if (type == tag("mluc") && size >= 28) {
            const uint64_t records = be32(t + 8), record_size = be32(t + 12);
            if (records == 0 || record_size < 12) {
                return "";
            }
            const uint64_t length = be32(t + 20), at = be32(t + 24);
            // The offset counts from the start of the tag. Testing it first keeps size - at from
            // wrapping.
            if (at > size || length > size - at) {
                return "";
            }
            std::string out;
            // Reads big-endian UTF-16 units two bytes at a time. An odd last byte is ignored: a
            // length of 5 reads the units at 0 and 2.
            for (uint64_t i = 0; i + 1 < length && out.size() < kMaxDescription; i += 2) {
                const uint16_t unit = be16(t + at + i);
                if (unit == 0) {
                    break;
                }
                // Surrogates carry no character alone: shown as U+FFFD.
                append_printable(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFDu : unit);
            }
            return out;
        }
        return "";
    }
    return "";
}

// Why `p` is no ICC profile, empty when its header and tag table hold
// together.
std::string profile_problem(const std::vector<uint8_t> &p) {
    // The 4 bytes after the header are the tag count, which must be present before it is read
    // below.
    if (p.size() < kIccHeaderSize + 4) {
        return "is not an ICC profile (" + std::to_string(p.size()) + " bytes)";
    }
    if (be32(p.data() + kIccSignature) != tag("acsp")) {
        return "is not an ICC profile (no 'acsp' signature)";
    }
    const uint64_t declared = be32(p.data());
    // The declared size may be smaller than p, in which case the tags must still fit the declared
    // size. The lower bound keeps the subtraction in the tag count check from wrapping.
    if (declared > p.size() || declared < kIccHeaderSize + 4) {
        return "is not a valid ICC profile (it says it has " + std::to_string(declared) +
               " bytes, the header " + std::to_string(p.size()) + ")";
    }
    const uint64_t count = be32(p.data() + kIccHeaderSize);
    // Dividing the space avoids multiplying an unchecked count. A declared size of 156 leaves 156
    // - 128 - 4 = 24 bytes, room for two entries.
    if (count > (declared - kIccHeaderSize - 4) / kIccTagEntrySize) {
        return "is not a valid ICC profile (its tag table is larger than the profile)";
    }
    for (uint64_t k = 0; k < count; ++k) {
        const uint8_t *entry = p.data() + kIccHeaderSize + 4 + k * kIccTagEntrySize;
        const uint64_t offset = be32(entry + 4), size = be32(entry + 8);
        // Compares against the space left after the offset: with 1000 bytes declared, a tag at 900
        // may have 100 bytes, and one of 200 is refused. description_of relies on this to read
        // tags directly.
        if (offset > declared || size > declared - offset) {
            return "is not a valid ICC profile (a tag lies outside it)";
        }
    }
    return "";
}

// Reads `size` bytes at `position`, in pieces; fewer when the file ends.
std::vector<uint8_t> read_at(stream &file, uint64_t position, uint64_t size) {
    std::vector<uint8_t> out;
    // The stream takes 32-bit signed positions, so a larger one is refused before the cast could
    // change it. The result is then empty, which callers report as lying outside the file.
    if (position > uint64_t(INT32_MAX) || file.seek(int32_t(position), 0) != int32_t(position)) {
        return out;
    }
    while (out.size() < size) {
        // Grows the buffer by one piece at a time, so that a huge size claimed by a small file
        // does not reserve that much memory. A request for 150000 bytes is read as 65536, 65536
        // and 18928.
        const size_t want = size_t(std::min<uint64_t>(kReadPiece, size - out.size()));
        const size_t at = out.size();
        out.resize(at + want);
        const int32_t got = file.read(out.data() + at, int32_t(want));
        // Drops the part of the piece that was not filled; a negative result counts as 0 bytes. A
        // short read ends the loop as the end of the file does.
        out.resize(at + size_t(std::max(got, 0)));
        if (got <= 0 || size_t(got) < want) {
            break;
        }
    }
    return out;
}

// Fills the endpoints and gammas from the header, then judges them. The values stay in c even when
// a problem is set, and only the first problem found is kept.
void read_calibrated(const uint8_t *fields, colour_info &c) {
    bool any = false;
    for (size_t k = 0; k < twbmp::kEndpointCount; ++k) {
        // Read as signed, so that a negative coordinate is seen as such by the check below. Values
        // run three to an endpoint: k = 5 goes to endpoints[1][2].
        const int32_t v = int32_t(le32(fields + twbmp::kEndpoints + 4 * k));
        c.endpoints[k / 3][k % 3] = double(v) / twbmp::kEndpointOne;
        any = any || v != 0;
    }
    const size_t gammas[3] = {twbmp::kGammaRed, twbmp::kGammaGreen, twbmp::kGammaBlue};
    for (size_t k = 0; k < 3; ++k) {
        c.gamma[k] = double(le32(fields + gammas[k])) / twbmp::kGammaOne;
    }
    if (!any && c.gamma[0] == 0 && c.gamma[1] == 0 && c.gamma[2] == 0) {
        // A header whose colour fields are all 0, as many writers leave
        // them, says nothing.
        c.space = colour_space::none;
    } else if (!any) {
        c.problem = "calibrated RGB without endpoints";
    } else if (c.gamma[0] <= 0 || c.gamma[1] <= 0 || c.gamma[2] <= 0) {
        c.problem = "calibrated RGB without a gamma for each channel";
    } else {
        for (const auto &e : c.endpoints) {
            // The middle component must be above 0, while the other two may be 0.
            if (e[1] <= 0 || e[0] < 0 || e[2] < 0) {
                c.problem = "calibrated RGB with an endpoint outside the visible colours";
                break;
            }
        }
    }
}

}  // namespace

// The switch has no default, so that a compiler can warn about an enumerator left out; none shares
// the final return.
const char *colour_space_name(colour_space s) {
    switch (s) {
        case colour_space::srgb:
            return "sRGB";
        case colour_space::windows:
            return "Windows";
        case colour_space::calibrated:
            return "calibrated";
        case colour_space::embedded:
            return "embedded profile";
        case colour_space::linked:
            return "linked profile";
        case colour_space::unknown:
            return "unknown";
        case colour_space::none:
            break;
    }
    return "none";
}

const char *intent_name(rendering_intent i) {
    switch (i) {
        case rendering_intent::perceptual:
            return "perceptual";
        case rendering_intent::relative:
            return "relative colorimetric";
        case rendering_intent::saturation:
            return "saturation";
        case rendering_intent::absolute:
            return "absolute colorimetric";
        case rendering_intent::none:
            break;
    }
    return "none";
}

// Reads the headers at base in one go, then follows the colour-space type. Without a usable header
// it returns before setting anything; later failures leave a text in c.problem beside the fields
// already read. The profile's bytes are stored only after every check has passed. A max_profile of
// 0 selects the built-in limit, and a larger value than that limit is lowered to it.
colour_info read_colour(const source &src, int32_t base, uint64_t max_profile) {
    colour_info c;
    std::unique_ptr<stream> file = src.open();
    if (!file || base < 0) {
        return c;
    }
    uint8_t raw[kFileHeaderSize + twbmp::kProfileHeaderSize] = {};
    const int32_t got = file->seek(base, 0) == base ? file->read(raw, sizeof raw) : 0;
    const uint8_t *fields = raw + kFileHeaderSize;
    const uint32_t header_size = got >= int32_t(kFileHeaderSize + 4) ? le32(fields) : 0;
    // A header may declare more than raw can hold, so the bytes required are capped at the longest
    // form read here. Shorter headers have no colour fields at all.
    if (header_size < twbmp::kColourSpaceHeaderSize ||
        got < int32_t(kFileHeaderSize + std::min(header_size, twbmp::kProfileHeaderSize))) {
        return c;
    }
    c.type = le32(fields + twbmp::kCsType);
    const bool has_profile_fields = header_size >= twbmp::kProfileHeaderSize;
    // raw is filled past the end of a shorter header, so there these offsets would pick up
    // whatever follows it, not header fields.
    if (has_profile_fields) {
        c.intent = intent_of(le32(fields + twbmp::kIntent));
        // The stored offset counts from the start of the info header, so the file header is added.
        // With base 0, a 14-byte file header and an offset of 124, the profile is at byte 138. The
        // sum is 64-bit and cannot wrap.
        c.profile_position =
            uint64_t(base) + kFileHeaderSize + uint64_t(le32(fields + twbmp::kProfileData));
        c.profile_size = le32(fields + twbmp::kProfileSize);
    }
    switch (c.type) {
        case twbmp::kCsSrgb:
            c.space = colour_space::srgb;
            return c;
        case twbmp::kCsWindows:
            c.space = colour_space::windows;
            return c;
        case twbmp::kCsCalibratedRgb:
            c.space = colour_space::calibrated;
            read_calibrated(fields, c);
            return c;
        // Embedded and linked profiles leave the switch, as both need the position and size checks
        // below.
        case twbmp::kCsEmbedded:
            c.space = colour_space::embedded;
            break;
        case twbmp::kCsLinked:
            c.space = colour_space::linked;
            break;
        default: {
            c.space = colour_space::unknown;
            char text[64];
            std::snprintf(text, sizeof text, "unknown colour-space type 0x%08x", unsigned(c.type));
            c.problem = text;
            return c;
        }
    }
    const char *what =
        c.space == colour_space::embedded ? "the embedded profile" : "the linked name";
    if (!has_profile_fields) {
        c.problem = std::string(what) + " has no place in a " +
                    std::to_string(twbmp::kColourSpaceHeaderSize) + "-byte header";
        return c;
    }
    const uint64_t header_end = uint64_t(base) + kFileHeaderSize + header_size;
    if (c.profile_size == 0) {
        c.problem = std::string(what) + " has a size of 0";
        return c;
    }
    // Data may start right at the end of the headers but not before: with a 14-byte file header
    // and a 124-byte header at base 0, byte 138 is the first accepted.
    if (c.profile_position < header_end) {
        c.problem = std::string(what) + " at byte " + std::to_string(c.profile_position) +
                    " lies inside the headers";
        return c;
    }
    if (c.space == colour_space::linked) {
        // Only read, never opened.
        const std::vector<uint8_t> name =
            read_at(*file, c.profile_position, std::min(c.profile_size, kMaxLinkedName));
        if (name.empty()) {
            c.problem = "the linked name at byte " + std::to_string(c.profile_position) +
                        " lies outside the file";
            return c;
        }
        // Without a 0 byte, end is name.end() and all bytes read become the name.
        const auto end = std::find(name.begin(), name.end(), uint8_t(0));
        c.linked_name.assign(name.begin(), end);
        return c;
    }
    const uint64_t limit =
        max_profile == 0 ? kMaxProfileBytes : std::min<uint64_t>(max_profile, kMaxProfileBytes);
    // Tested before reading, so that an oversized profile costs no memory.
    if (c.profile_size > limit) {
        c.problem = "the embedded profile of " + std::to_string(c.profile_size) +
                    " bytes is larger than the limit of " + std::to_string(limit) + " bytes";
        return c;
    }
    std::vector<uint8_t> bytes = read_at(*file, c.profile_position, c.profile_size);
    if (bytes.empty()) {
        c.problem = "the embedded profile at byte " + std::to_string(c.profile_position) +
                    " lies outside the file";
        return c;
    }
    // A partial profile is dropped, not kept: its tags could point past the bytes present.
    if (bytes.size() < c.profile_size) {
        c.problem = "the embedded profile is cut short: the file holds " +
                    std::to_string(bytes.size()) + " of its " + std::to_string(c.profile_size) +
                    " bytes";
        return c;
    }
    const std::string why = profile_problem(bytes);
    if (!why.empty()) {
        c.problem = "the embedded profile " + why;
        return c;
    }
    // Must follow profile_problem, whose checks it depends on, and come before the move, which
    // takes the bytes away.
    c.description = description_of(bytes);
    c.profile = std::move(bytes);
    return c;
}

}  // namespace twhost
