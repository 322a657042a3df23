// ostrana check LOADER FIRMWARE: what the update would send, or why it would refuse.
#include "cmd_check.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

#include "args.h"
#include "commands.h"
#include "json.h"
#include "port_problem.h"
#include "session.h"
#include "words.h"

namespace cli {

namespace {

const char* check_help =
    "Usage: ostrana check [--json|-q] [--allow-empty] LOADER FIRMWARE\n"
    "\n"
    "Reads both images by the rules the library applies before an update sends anything,\n"
    "and prints for each its data bytes, entry point and blocks (word address range and\n"
    "words), or why the update would refuse it. The loader image needs at least one data\n"
    "byte; the firmware image must be a whole boot table. Nothing is sent; no port and no\n"
    "library are needed.\n"
    "\n"
    "It warns, judged by the block addresses, of a loader image with blocks in the flash\n"
    "(0x3D8000-0x3F7FFF: it looks like a firmware image; the ROM loads a loader into RAM) and of\n"
    "a firmware image with blocks outside the nine sectors the update erases (the flash without\n"
    "sector F, 0x3E4000-0x3E7FFF; with none inside, it looks like a loader image). flash and demo\n"
    "print the same warnings. A warning does not fail the check.\n"
    "\n"
    "  --json         one JSON object per line: per image {\"event\":\"image\",\"role\",\"file\",\n"
    "                 \"ok\",\"bytes\",\"entry\",\"blocks\":[{\"address\",\"end\",\"words\"}] (at most\n"
    "                 the first and last 20 when there are more),\"block_count\",\"reason\",\n"
    "                 \"warning\"}, then {\"event\":\"result\",\"ok\"}\n"
    "  -q, --quiet    only the verdict, after each refusal's reason and each warning\n"
    "  --allow-empty  accept a firmware image with no block (the update would erase every\n"
    "                 sector and program nothing); without it such an image fails the check\n"
    "\n"
    "Exit codes: 0 both images can be sent, 1 usage, 3 an image is refused (or holds no\n"
    "block and --allow-empty was not given).\n";

std::string convert_tool() {
    const std::string tool = find_image_tool();
    return tool.empty() ? "ostrana_image.py (the image tool, tools/imagetool in the sources)" : tool;
}

// What a refused file looks like, from its first bytes: a hint on how to convert it.
std::string foreign_format_hint(const std::string& path) {
    // Opens the file again, apart from check_image's own reading, and looks at no more than its
    // first 4096 bytes.
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    char head[4096];
    f.read(head, sizeof head);
    // A shorter file ends the read early, so gcount and not the buffer's size bounds the loops
    // below; an empty file gives n = 0 and no hint.
    std::size_t n = static_cast<std::size_t>(f.gcount());
    std::size_t i = 0;
    while (i < n && (head[i] == ' ' || head[i] == '\r' || head[i] == '\n' || head[i] == '\t')) ++i;
    // Intel HEX records begin with a colon. This test comes before the one for binaries, which a
    // HEX file would pass as plain text.
    if (i < n && head[i] == ':') {
        return std::string("it looks like an Intel HEX file; make an image of it with ") + convert_tool() +
               " from-intel-hex " + path + " -o IMAGE.hex";
    }
    std::size_t odd = 0;
    for (std::size_t k = 0; k < n; ++k) {
        unsigned char c = static_cast<unsigned char>(head[k]);
        bool text = (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t' || c == 0x02 || c == 0x03;
        if (!text) ++odd;
    }
    // More than a tenth of the bytes must be outside the text set: of 4096 bytes, 410 are enough
    // (4100 > 4096) and 409 are not (4090). A few stray bytes in a long text file therefore do not
    // bring up this hint.
    if (n > 0 && odd * 10 > n) {
        return std::string("it looks like a raw binary; make an image of it with ") + convert_tool() + " from-binary " +
               path + " --address WORD_ADDRESS -o IMAGE.hex";
    }
    return "";
}

std::string hex_address(std::uint64_t value) {
    char text[24];
    // Six digits are the least width, not a limit: 0x100000000 prints all nine of its digits.
    std::snprintf(text, sizeof text, "0x%06llX", static_cast<unsigned long long>(value));
    return text;
}

// The last word address of a block (past 32 bits when the block runs beyond the address space).
std::uint64_t block_end(const image::BootBlock& b) {
    // Widened to 64 bits before the addition, so the sum does not wrap: address 0xFFFFFFFF with 2
    // words ends at 0x100000000. A block of 0 words ends at its own address instead of one below
    // it.
    return static_cast<std::uint64_t>(b.address) + (b.words ? b.words - 1 : 0);
}

// A long block list is shown by its first and last blocks.
constexpr std::size_t summary_head = 20;
bool listed(std::size_t k, std::size_t count) {
    // Up to 40 blocks are all shown. With 41, indexes 0 to 19 and 21 to 40 are shown and only
    // index 20 is left out.
    return count <= 2 * summary_head || k < summary_head || k >= count - summary_head;
}

// Data shorter than the preamble has no entry point to show: the text leaves it out and the JSON
// gives null.
bool shows_entry(const image::ImageCheck& c) { return c.data.size() >= image::preamble_length; }

// Where the update puts each image: the ROM boot loader loads the loader into the processor's
// RAM, and the loader writes the firmware into the nine flash sectors it erases (A to J without
// F). An image whose blocks lie elsewhere is warned of, judged by its block addresses alone; it
// is not refused, since the device, not the file, knows its memory for certain.
constexpr std::uint64_t flash_first = 0x3D8000, flash_last = 0x3F7FFF;
constexpr std::uint64_t sector_f_first = 0x3E4000, sector_f_last = 0x3E7FFF;

struct Placement {
    std::size_t blocks = 0;
    std::size_t in_flash = 0;         // blocks with a word in the flash (sector F included)
    std::size_t in_sectors = 0;       // blocks with a word in the nine sectors
    std::size_t outside_sectors = 0;  // blocks with a word outside the nine sectors
    std::size_t first_outside = 0;    // the first of those, counted from 1
    image::BootBlock first_outside_block;
};

bool overlaps(std::uint64_t first, std::uint64_t last, std::uint64_t from, std::uint64_t to) {
    return first <= to && last >= from;
}

Placement placement_of(const image::ImageCheck& c) {
    Placement p;
    if (!c.ok() || !c.table.whole()) return p;
    image::for_each_block(c.data.data(), c.data.size(), [&](const image::BootBlock& b) {
        ++p.blocks;
        const std::uint64_t first = b.address, last = block_end(b);
        const bool flash = overlaps(first, last, flash_first, flash_last);
        const bool in_sectors = overlaps(first, last, flash_first, sector_f_first - 1) ||
                                overlaps(first, last, sector_f_last + 1, flash_last);
        const bool outside = first < flash_first || last > flash_last ||
                             overlaps(first, last, sector_f_first, sector_f_last);
        p.in_flash += flash;
        p.in_sectors += in_sectors;
        if (outside && p.outside_sectors++ == 0) {
            p.first_outside = p.blocks;
            p.first_outside_block = b;
        }
        return true;
    });
    return p;
}

// "all 3 of its blocks lie", "1 of its 2 blocks lies", "its one block lies".
std::string of_blocks_lie(std::size_t n, std::size_t total) {
    if (n == total) return total == 1 ? "its one block lies" : "all " + std::to_string(total) + " of its blocks lie";
    return std::to_string(n) + " of its " + std::to_string(total) + " blocks " + (n == 1 ? "lies" : "lie");
}

}  // namespace

std::vector<std::string> placement_warnings(const std::string& path, const image::ImageCheck& c, bool loader) {
    const Placement p = placement_of(c);
    std::vector<std::string> out;
    if (loader && p.in_flash > 0) {
        out.push_back("loader image " + path + " looks like a firmware image: " + of_blocks_lie(p.in_flash, p.blocks) +
                      " in the flash (words " + hex_address(flash_first) + "-" + hex_address(flash_last) +
                      "), where the ROM boot loader cannot put a loader (judged by its block addresses); are the "
                      "two images swapped?");
    }
    if (!loader && p.outside_sectors > 0) {
        const image::BootBlock& b = p.first_outside_block;
        std::string text = "firmware image " + path + ": " + of_blocks_lie(p.outside_sectors, p.blocks) +
                           " outside the nine sectors the update erases (words " + hex_address(flash_first) + "-" +
                           hex_address(flash_last) + " without sector F, " + hex_address(sector_f_first) + "-" +
                           hex_address(sector_f_last) + "), " + (p.outside_sectors > 1 ? "the first " : "") + "block " +
                           std::to_string(p.first_outside) + " at words " + hex_address(b.address) + "-" +
                           hex_address(block_end(b)) + "; the loader cannot write there";
        if (p.in_sectors == 0)
            text += "; it looks like a loader image (judged by its block addresses): are the two images swapped?";
        out.push_back(text);
    }
    return out;
}

namespace {

// The problem, and for a foreign file how to convert it.
std::string reason_with_hint(const std::string& path, const image::ImageCheck& c) {
    std::string text = c.problem;
    if (c.read != image::ReadStatus::cannot_open) {
        std::string hint = foreign_format_hint(path);
        if (!hint.empty()) text += "; " + hint;
    }
    return text;
}

void print_text(const char* role, const std::string& path, const image::ImageCheck& c) {
    std::printf("%s %s: %s", role, path.c_str(), counted(c.data.size(), "data byte").c_str());
    if (shows_entry(c)) std::printf(", entry point %s", hex_address(c.table.entry_point).c_str());
    std::printf(", %s\n", counted(c.table.whole() ? c.table.block_count : std::size_t{0}, "block").c_str());
    if (c.table.whole()) {
        const std::size_t count = c.table.block_count;
        std::size_t k = 0;
        image::for_each_block(c.data.data(), c.data.size(), [&](const image::BootBlock& b) {
            // The callback gets no index, so k counts the blocks. It must advance for unlisted
            // blocks too, or the positions given to listed() would be wrong.
            std::size_t at = k++;
            if (!listed(at, count)) {
                // Printed once, at index 20, the first one left out; with 50 blocks it reports 50
                // - 40 = 10.
                if (at == summary_head) std::printf("  ... %zu blocks not listed ...\n", count - 2 * summary_head);
                return true;
            }
            std::uint64_t end = block_end(b);
            std::printf("  block %zu: words %s-%s, %s%s\n", at + 1, hex_address(b.address).c_str(),
                        hex_address(end).c_str(), counted(b.words, "word").c_str(),
                        end > 0xFFFFFFFFull ? " (runs past the 32-bit address space)" : "");
            return true;
        });
        // Data may go on behind the table's terminator: with 100 bytes and end_index 98, the last
        // 2 are reported as not sent.
        if (c.table.end == image::TableEnd::terminated && c.table.end_index < c.data.size())
            std::printf("  %s after the table's end %s not sent\n",
                        counted(c.data.size() - c.table.end_index, "data byte").c_str(),
                        c.data.size() - c.table.end_index == 1 ? "is" : "are");
    }
    if (!c.ok()) std::printf("  refused: %s\n", reason_with_hint(path, c).c_str());
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += (out.empty() ? "" : "; ") + t;
    return out;
}

// Keys without a value are written as null rather than left out, so both images' lines have the
// same keys.
void print_image_json(const char* role, const std::string& path, const image::ImageCheck& c,
                      const std::string& warning) {
    JsonObject line;
    line.add("event", "image").add("role", role).add("file", path).add("ok", c.ok());
    line.add("bytes", static_cast<long>(c.data.size()));
    if (shows_entry(c)) line.add("entry", hex_address(c.table.entry_point));
    else
        line.add_null("entry");
    std::string blocks = "[";
    // The full number of blocks goes out as block_count even when the list is cut to 40, so a
    // reader can tell that some are missing.
    const std::size_t count = c.table.whole() ? c.table.block_count : 0;
    std::size_t k = 0;
    if (count > 0)
        image::for_each_block(c.data.data(), c.data.size(), [&](const image::BootBlock& b) {
            std::size_t at = k++;
            if (!listed(at, count)) return true;
            JsonObject block;
            block.add("address", hex_address(b.address)).add("end", hex_address(block_end(b)));
            block.add("words", static_cast<long>(b.words));
            // Testing for index 0 is enough to place the commas, because listed() accepts index 0
            // whatever the count.
            blocks += std::string(at == 0 ? "" : ",") + block.text();
            return true;
        });
    line.add_raw("blocks", blocks + "]").add("block_count", static_cast<long>(count));
    if (c.ok()) line.add_null("reason");
    else
        line.add("reason", reason_with_hint(path, c));
    if (warning.empty()) line.add_null("warning");
    else
        line.add("warning", warning);
    print_json(line);
}

}  // namespace

bool programs_nothing(const image::ImageCheck& firmware) {
    // A refused image gives false here, so callers can keep "refused" and "accepted but empty"
    // apart.
    return firmware.ok() && firmware.table.whole() && firmware.table.block_count == 0;
}

std::string programs_nothing_warning(const std::string& path) {
    return "firmware image " + path +
           " holds no block: the update would erase every sector and program nothing; give --allow-empty if "
           "that is what you want";
}

std::string refusal_message(const std::string& path, const image::ImageCheck& checked) {
    return path + ": " + reason_with_hint(path, checked);
}

std::string find_image_tool() {
    // The name is joined straight on, so program_directory() has to end with a separator. A copy
    // beside the program wins over the one in the sources.
    const std::string beside = program_directory() + "ostrana_image.py";
    if (std::ifstream(beside).good()) return beside;
#ifdef OSTRANA_SOURCE_IMAGE_TOOL
    if (std::ifstream(OSTRANA_SOURCE_IMAGE_TOOL).good()) return OSTRANA_SOURCE_IMAGE_TOOL;
#endif
    return {};
}

bool check_images_to_send(const char* cmd, const std::string& loader, const std::string& firmware, bool allow_empty,
                          ImagesToSend& out, std::string& why) {
    for (const std::string* file : {&loader, &firmware}) {
        why = file_problem(*file);
        if (!why.empty()) return false;
    }
    {
        image::ImageCheck loader_image = image::check_image(loader.c_str(), image::ImageRole::loader);
        if (!loader_image.ok()) {
            why = "loader image " + refusal_message(loader, loader_image);
            return false;
        }
        out.totals.loader = static_cast<std::uint32_t>(loader_image.data.size());
        for (const std::string& w : placement_warnings(loader, loader_image, true))
            std::fprintf(stderr, "ostrana %s: warning: %s\n", cmd, w.c_str());
    }
    image::ImageCheck firmware_image = image::check_image(firmware.c_str(), image::ImageRole::firmware);
    if (!firmware_image.ok()) {
        why = "firmware image " + refusal_message(firmware, firmware_image);
        return false;
    }
    out.totals.firmware = static_cast<std::uint32_t>(firmware_image.data.size());
    out.plan = StepPlan(out.totals.loader, firmware_image.data);
    for (const std::string& w : placement_warnings(firmware, firmware_image, false))
        std::fprintf(stderr, "ostrana %s: warning: %s\n", cmd, w.c_str());
    if (programs_nothing(firmware_image)) {
        if (!allow_empty) {
            why = programs_nothing_warning(firmware);
            return false;
        }
        std::fprintf(stderr,
                     "ostrana %s: warning: firmware image %s holds no block: every sector is erased and "
                     "nothing programmed\n",
                     cmd, firmware.c_str());
    }
    return true;
}

int cmd_check(int argc, char** argv) {
    Args args;
    bool parsed = args.parse(argc, argv, 1,
                             {{"--json", false}, {"--allow-empty", false}, {"--quiet", false, false, "-q"}});
    if (args.wants_help()) {
        std::fputs(check_help, stdout);
        return exit_ok;
    }
    if (!parsed) return fail("check", args.error() + " (see ostrana check --help)", exit_usage);
    if (args.has("--json") && args.has("--quiet")) return fail("check", "give one of --json and --quiet", exit_usage);
    if (args.positionals().size() != 2)
        return fail("check", "give the two images: LOADER FIRMWARE (see ostrana check --help)", exit_usage);
    const std::string& loader = args.positionals()[0];
    const std::string& firmware = args.positionals()[1];
    image::ImageCheck loader_image = image::check_image(loader.c_str(), image::ImageRole::loader);
    image::ImageCheck firmware_image = image::check_image(firmware.c_str(), image::ImageRole::firmware);
    const bool empty = programs_nothing(firmware_image);
    const std::vector<std::string> loader_warnings = placement_warnings(loader, loader_image, true);
    std::vector<std::string> firmware_warnings = placement_warnings(firmware, firmware_image, false);
    if (empty) firmware_warnings.push_back(programs_nothing_warning(firmware));
    bool ok = loader_image.ok() && firmware_image.ok() && (!empty || args.has("--allow-empty"));
    if (args.has("--json")) {
        print_image_json("loader", loader, loader_image, joined(loader_warnings));
        print_image_json("firmware", firmware, firmware_image, joined(firmware_warnings));
        print_json(JsonObject().add("event", "result").add("ok", ok));
    } else {
        const bool quiet = args.has("--quiet");
        // quiet: the verdict, after each refusal's reason and each warning
        auto show = [quiet](const char* role, const std::string& file, const image::ImageCheck& image,
                            const std::vector<std::string>& warnings) {
            if (!quiet) print_text(role, file, image);
            else if (!image.ok())
                std::printf("%s %s refused: %s\n", role, file.c_str(), reason_with_hint(file, image).c_str());
            for (const std::string& w : warnings) std::printf("%swarning: %s\n", quiet ? "" : "  ", w.c_str());
        };
        show("loader", loader, loader_image, loader_warnings);
        show("firmware", firmware, firmware_image, firmware_warnings);
        const char* verdict = ok      ? "both images can be sent"
                              : empty ? "the firmware image programs nothing; not accepted without --allow-empty"
                                      : "the update would refuse these images; nothing would be sent";
        std::printf("%s\n", verdict);
    }
    return ok ? exit_ok : exit_file;
}

}  // namespace cli
