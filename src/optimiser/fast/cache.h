// The fast fitting's tables (one per job, job.fitting_cache): private to the wing and its tests.
// How they are used:
//
// - A window's error for a block depends only on the block and the values of the window's
//   entries. The job keeps every block's best (its lowest window of least error over all
//   windows) and runner-up (the same over all other windows) under one reference palette, and for
//   the last encoding the blocks whose best differed from it. A trial's palette differs from the
//   reference in a few entries, so only the windows holding them are tried again; a block whose
//   best window itself got worse takes the better of its runner-up and the changed windows (or,
//   when the runner-up's window changed too, is searched in full). After a kept trial the last
//   encoding's bests become the reference and the runner-ups are brought up to date; only the
//   blocks whose best changed leave their place in the classes.
// - The plain rules follow from the best: a full search (cached window changed) returns it; an
//   incremental one keeps the cached window unless the best is strictly below the cached error,
//   and then takes the best when its window is among the changed ones. Only a block whose cache
//   is stale (an equal-error undo leaves it so) and whose better window is unchanged needs the
//   changed windows tried one by one, as the plain search tries them.
// - Nothing that cannot win is evaluated. Each block's best coding (how many pixels take each
//   entry, at what distance) bounds every other window's error from below through the triangle
//   inequality: the pixels coded by entry f cost at least count x (distance from f to the
//   window) - their distance to f. Blocks are classed by best window and dominant entry, so one
//   test can pass over a whole class. A block's best is the least (error, window) of what it is
//   tried against, whatever the order, so the changed windows are tried against the classes
//   two at a time (a changed entry lies in two neighbouring windows), each member read once.
// - Blocks with the same pixels (flat areas, the surround of a small texture) are searched once.
// - The last encoding's picture is kept as each block's window and error in it (its pixels
//   follow from the window and the palette): only blocks whose window or window entries changed
//   are measured again, so a trial knows its error without a pass over the image and codes no
//   pixel. Only a kept trial (one in twenty) writes pixels, straight into result, and only for
//   the blocks whose window or window entries differ from what result holds, which the cache
//   tracks (every other writer of result makes the cache forget it). The blocks whose
//   transparency differs from the source's are noted as they are written, so the transparency
//   check looks at those alone.
//
// The lower bounds of the first and second pass are the triangle-inequality pruning of
// nearest-centre searches (as in C. Elkan, "Using the Triangle Inequality to Accelerate
// k-Means", ICML 2003): a distance known to one centre bounds the distance to every other
// centre from below, so most candidates are ruled out without being measured.
#pragma once

#include <array>
#include <cstdint>

#include "optimiser/fast/fitting_fast.h"

// A runner-up error when the runner-up is not known (above any block's error).
inline constexpr uint16_t unknown_runner_up = 0xFFFF;

// What the fitting derives from the source alone, made by prepare_job_caches and only read after.
struct FittingSource {
    std::array<PackedBlock, block_count> blocks;
    BlockBoxes boxes;
    std::array<uint8_t, block_count> opaque_pixels;
    // Blocks with the same pixels have the same best under any palette: only the lowest slot of
    // each such set (its representative) is searched, and the others copy its best.
    std::array<uint16_t, block_count> representative;
    std::array<int16_t, block_count> next_copy;  // the next higher slot of the same set, or -1
    std::array<uint64_t, block_count / 64> has_copies;  // bit slot: a representative with copies
    // The set with the most copies (the surround of a small texture), its copies as bits, so that
    // they are marked at once rather than one by one along next_copy; -1 when no set has copies.
    int largest_set;
    std::array<uint64_t, block_count / 64> largest_set_copies;
    // Representatives with opaque pixels, in slot order: the blocks that are ever searched.
    int searched_count;
    std::array<uint16_t, block_count> searched;
};

// Every block's best under one palette (the memo's), with its coding, grouped by window.
// Windows are stored by half (window_half), classes by key (class_key).
struct FittingMemo {
    std::array<uint32_t, palette_size> palette;
    PaletteChannels channels;                      // palette split into planes
    std::array<uint8_t, block_count> window_half;  // the best window
    std::array<uint16_t, block_count> error;       // its error
    // The runner-up: the lowest window of least error among all others, and its error; an error
    // of unknown_runner_up when it is not known (it is found when first needed).
    std::array<uint8_t, block_count> runner_up_half;
    std::array<uint16_t, block_count> runner_up_error;
    // How the best window codes the block: count[i] pixels take entry i at a distance of sum[i].
    struct Coding {
        uint8_t count[4];
        uint16_t sum[4];
    };
    std::array<Coding, block_count> coding;
    std::array<uint16_t, block_count> key;            // its class (below)
    std::array<uint8_t, block_count> slot_tolerance;  // and tolerance

    // Blocks with opaque pixels in classes by best window and dominant entry d (the entry most
    // pixels take, lowest on ties): class k = class_key(j, d) holds members class_start[k] up to
    // class_start[k + 1], member m being slot order[m] with its coding copied in member order. A
    // member can gain from a window only if that window lies within tolerance[m] of its dominant
    // entry (count x distance - their sum must stay within the error), so members are sorted by
    // tolerance, largest first. The padding keeps whole-register loads in bounds.
    static constexpr int classes = class_count;
    std::array<uint16_t, classes + 1> class_start;
    std::array<uint8_t, classes + 32> class_limit;  // 1 + the class's largest tolerance; 0 if empty
    std::array<uint16_t, block_count> order;
    std::array<uint8_t, block_count + 16> tolerance;
    std::array<uint16_t, 8 * member_column> member_coding;  // columns as in MemberTable
    std::array<uint16_t, block_count + 16> member_error;
    // The runner-up errors as the last adoption found them before bringing them up to date (0
    // where not known), as the full rebuild lists them; the adoption itself reads the column
    // below.
    std::array<uint16_t, block_count + 16> member_runner_up_error;
    // Each member's runner-up as it is now, its error (0 where not known) and window, moved with
    // the members and written wherever a runner-up is found or forgotten, so that an adoption
    // reads the runner-ups in member order without a pass over the slots.
    std::array<uint16_t, block_count + 16> member_runner_up;
    std::array<uint8_t, block_count + 16> member_runner_up_half;
    // And 1 + how far a window's nearest entry may lie from the member's dominant entry and still
    // reach that error (as tolerance is for the best), at most distance_ceiling + 1; 0 where the
    // runner-up is not known.
    std::array<uint8_t, block_count + 16> member_runner_up_limit;
    // Per class, the largest runner-up limit of its members (0 if none), with the padding of
    // class_limit.
    std::array<uint8_t, classes + 32> runner_up_class_limit;
    bool valid;
};

// The blocks whose best under the last encoding's palette is not the memo's.
struct FittingDelta {
    int size;
    std::array<uint16_t, block_count> slot;
    std::array<uint8_t, block_count> window_half;
    std::array<uint16_t, block_count> error;
    std::array<int16_t, block_count> index;  // per slot: its place in the lists above, or -1
    std::array<uint64_t, block_count / 64> member;
};

// The picture the last encoding coded, held as its palette and each block's window and error in
// it: block slot's pixels are code_block of the block under that window and palette.
struct CodedPicture {
    std::array<uint32_t, palette_size> palette;
    std::array<uint8_t, block_count> window_half;
    std::array<uint16_t, block_count> error;
    int32_t total;  // the sum of error: the picture's error against source
    bool valid;
};

// What job.result holds, when known: block slot's pixels are code_block of the block under
// window_half[slot] and palette. Only write_coded_to_result keeps it; anything else that writes
// result calls forget_result_coding.
struct ResultCoding {
    std::array<uint32_t, palette_size> palette;
    std::array<uint8_t, block_count> window_half;
    bool known;  // false: result may hold anything, and every block is written next time
    // Bit slot: the block holds a pixel where exactly one of source and result is transparent
    // (what check_transparency looks for), noted as the block is written.
    std::array<uint64_t, block_count / 64> transparency_mismatch;
};

// Scratch of one encoding: nothing here outlives it.
struct FittingScratch {
    PaletteChannels channels;  // the palette being encoded
    bool channels_of_coded;    // channels hold the coded picture's palette (none split since)
    alignas(64) std::array<uint8_t, palette_size + 32> entry_distances;
    // The second pass tries changed windows two at a time: the second window's distances, the
    // lesser of the two per entry (to select the classes either may reach), the candidates of
    // each window with the error each must reach (with room for whole-register writes past the
    // last), and the class limits with the changed windows' own classes closed.
    alignas(64) std::array<uint8_t, palette_size + 32> second_entry_distances;
    alignas(64) std::array<uint8_t, palette_size + 32> either_entry_distances;
    std::array<std::array<uint16_t, block_count + 16>, 2> pair_candidate_slots;
    std::array<std::array<uint16_t, block_count + 16>, 2> pair_candidate_errors;
    std::array<uint8_t, FittingMemo::classes + 32> class_limit;
    // Least distances from the entries of a window under the memo's palette to every window
    // under the palette being encoded, made on first use per window: table_of_window[j] is the
    // table set of window 2j (4 tables of 128 in memo_entry_distances), or -1 when not made yet.
    std::array<int8_t, window_count> table_of_window;
    int tables_made;
    alignas(64) std::array<uint16_t, window_count * 4 * 128> memo_entry_distances;
    std::array<uint16_t, block_count> candidate_slots;
    std::array<uint16_t, block_count> errors;
    std::array<uint16_t, block_count> within;  // the candidates whose error is within reach
    std::array<uint16_t, FittingMemo::classes> classes;
    std::array<uint64_t, block_count / 64> unsettled;
    // Blocks whose best window changed and did not get worse, with their new coding.
    int improved_count;
    std::array<uint16_t, block_count> improved_slot;
    std::array<uint8_t, 4 * block_count> improved_coding_count;
    std::array<uint16_t, 4 * block_count> improved_coding_sum;
    // The entry most of its pixels take there, and how far a window may lie from it and still
    // gain against the error it had then (its best only falls after).
    std::array<uint8_t, block_count> improved_dominant;
    std::array<uint8_t, block_count> improved_tolerance;
    // And, for the second pass, each one's window (by half) and its place in the delta.
    std::array<uint8_t, block_count> improved_window_half;
    std::array<int16_t, block_count> improved_delta_index;
};

struct FittingCache {
    FittingSource source;
    FittingMemo memo;
    FittingDelta delta;
    CodedPicture coded;
    ResultCoding result;
    FittingScratch scratch;
};

// The plain oracle of adopt_coded_bests: every class made again and a pass over every member for
// the runner-ups. Both leave the same memo.
void adopt_coded_bests_plain(const FittingKernels& kernels, FittingCache& cache);

// The sets of blocks with the same pixels, from source.blocks: representative[slot] is the
// lowest slot of the block's set, next_copy[slot] the next higher slot of it or -1.
// find_identical_blocks compares only blocks whose hashes agree (hash: a block's 64 bytes to
// any number; the default mixes them well); find_identical_blocks_plain sorts the blocks by their
// bytes, the version it is held to. Both leave the same sets whatever the hash.
using BlockHash = uint64_t (*)(const PackedBlock& block);
uint64_t mix_block_bytes(const PackedBlock& block);
void find_identical_blocks(FittingSource& source, BlockHash hash = mix_block_bytes);
// The same among the given slots alone (each once, in any order): the others are left as they
// were.
void find_identical_blocks_among(FittingSource& source, const uint16_t* slots, int count,
                                 BlockHash hash);
void find_identical_blocks_plain(FittingSource& source);

// The blocks of an image that may hold anything but its surround (the colour of its last pixel,
// what a small texture's load leaves around it): those in the first columns and rows; every
// other block holds the surround alone. Both are 0 when the whole image is the surround.
struct CoveredBlocks {
    int columns;
    int rows;
};
CoveredBlocks covered_blocks(const Image& image);

// The tables of source made from a 256x256 image: prepare_source packs and compares only the
// covered blocks and one block of the surround, which every other block copies;
// prepare_source_plain, the version it is held to, packs every block, takes its colour box pixel
// by pixel and finds the sets by sorting (find_identical_blocks_plain). Both leave the same
// tables.
void prepare_source(const Image& image, FittingSource& source);
void prepare_source_plain(const Image& image, FittingSource& source);
