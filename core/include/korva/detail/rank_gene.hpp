// The per-gene step of the rank sums (rank_sums.hpp): one gene's stored
// values of ranked cells go in one by one (add), the block of cells without a
// stored value (zeros) is accounted for analytically, and finish writes the
// gene's rank sums and tie term.
//
// Keys. A value becomes an unsigned key whose order is the order of the
// values: the sign bit set for positives, every bit flipped for negatives.
// Zeros (0.0 and -0.0) are never keyed: they join the block of implicit
// zeros, which sits between the negative and the positive keys. Each key
// carries its cell's slot (its group, see Slots) and is sorted by an LSD radix
// sort of 8-bit digits (passes whose digit is the same for every key are
// skipped), or by insertion when there are few.
//
// Exactness. A rank run of t tied values starting after `less` smaller ones
// has the mid-rank less + (t + 1) / 2; its double 2 * less + t + 1 is an
// integer, and so are all the sums below (uint64; the tie terms t^3 - t in
// 128 bits), so nothing depends on the order of additions: any schedule,
// thread count or input layout gives the same bits. A rank sum is the doubled
// sum halved, exact while it stays below 2^53.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korva {
namespace rank_detail {

// The cells as the rankings see them. slot_of_cell[i]: the group of cell i
// (0..ngroups-1), ngroups for a cell ranked in no group (one-vs-rest only),
// -1 for a cell not ranked at all (against a reference: cells of no group).
// size[s]: the cells of slot s (ngroups + 1 slots).
struct Slots {
    std::vector<int32_t> slot_of_cell;
    std::vector<int64_t> size;
    int ngroups = 0;
    int reference = -1;  // < 0: every group against the rest
    int64_t nranked = 0; // one-vs-rest: every cell

    int nslots() const { return ngroups + 1; }
};

inline Slots make_slots(const int32_t* code, int64_t nrows, int ngroups, int reference) {
    Slots s;
    s.ngroups = ngroups;
    s.reference = reference < 0 ? -1 : reference;
    s.slot_of_cell.resize(static_cast<size_t>(nrows));
    s.size.assign(static_cast<size_t>(ngroups) + 1, 0);
    const int32_t outside = s.reference < 0 ? ngroups : -1;
    for (int64_t i = 0; i < nrows; ++i) {
        const int32_t g = code[i];
        const int32_t slot = g >= 0 && g < ngroups ? g : outside;
        s.slot_of_cell[static_cast<size_t>(i)] = slot;
        if (slot >= 0) ++s.size[static_cast<size_t>(slot)];
    }
    s.nranked = s.reference < 0 ? nrows : 0;
    return s;
}

// Keys of float and double values. An item is a key with its slot: for float
// one uint64 (key in the high half, slot in the low half), for double a pair.
template <class V>
struct Keys;

template <>
struct Keys<float> {
    using Item = uint64_t;
    static constexpr int kKeyBits = 32;
    static constexpr uint64_t kZero = 0x80000000u;  // the key of +0.0

    static Item item(float v, uint32_t slot) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        const uint32_t key = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
        return (static_cast<uint64_t>(key) << 32) | slot;
    }
    static uint64_t key(const Item& it) { return it >> 32; }
    static uint32_t slot(const Item& it) { return static_cast<uint32_t>(it); }
};

struct KeySlot {
    uint64_t key;
    uint32_t slot;
};

template <>
struct Keys<double> {
    using Item = KeySlot;
    static constexpr int kKeyBits = 64;
    static constexpr uint64_t kZero = 0x8000000000000000ull;

    static Item item(double v, uint32_t slot) {
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return {(b >> 63) ? ~b : (b | kZero), slot};
    }
    static uint64_t key(const Item& it) { return it.key; }
    static uint32_t slot(const Item& it) { return it.slot; }
};

using Wide = unsigned __int128;

inline Wide tie_term(uint64_t t) {
    const Wide w = t;
    return w * w * w - w;
}

// One thread's ranking of genes, one gene at a time: add every stored value
// of a ranked cell of the gene (any order), then finish. Values are V (float
// or double); no member allocates after construction, so a ranker can work
// inside a parallel region. capacity: the most values one gene may add.
template <class V>
class GeneRanker {
public:
    using K = Keys<V>;
    using Item = typename K::Item;

    GeneRanker(const Slots& slots, size_t capacity)
        : s_(&slots),
          a_(capacity),
          b_(capacity),
          nz_(static_cast<size_t>(slots.nslots()), 0),
          acc_(static_cast<size_t>(slots.nslots()), 0),
          less_(slots.reference >= 0 ? static_cast<size_t>(slots.nslots()) : 0, 0),
          in_run_(less_.size(), 0),
          tie_fix_(less_.size(), 0),
          hist_(static_cast<size_t>((K::kKeyBits + 10) / 11) << 11) {
        touched_.reserve(less_.size());
    }

    // A stored value of a cell of slot `slot` (>= 0). Zeros join the zero
    // block; NaN is noted (saw_nan) and left out.
    void add(V v, uint32_t slot) {
        if (v == V(0)) return;
        if (v != v) {
            nan_ = true;
            return;
        }
        a_[m_++] = K::item(v, slot);
        ++nz_[slot];
    }

    bool saw_nan() const { return nan_; }

    // Writes gene j's results: rank_sum[g * ncols + j] for every group g, and
    // tie_sum[j] (one-vs-rest) or tie_sum[g * ncols + j] (against the
    // reference). Then the ranker is ready for the next gene.
    void finish(int64_t j, int64_t ncols, double* rank_sum, double* tie_sum) {
        const Item* sorted = sort();
        if (s_->reference < 0)
            finish_rest(sorted, j, ncols, rank_sum, tie_sum);
        else
            finish_reference(sorted, j, ncols, rank_sum, tie_sum);
        m_ = 0;
    }

private:
    static constexpr size_t kInsertion = 32;
    static constexpr size_t kWideDigitsFrom = 4096;

    // Sorts a_[0, m_) by key; returns where the sorted items are. Short genes
    // by insertion; digits of 8 bits while the histograms' own cost (256
    // buckets a pass) is small against the items, of 11 bits (fewer passes)
    // for longer genes.
    const Item* sort() {
        const size_t m = m_;
        Item* a = a_.data();
        if (m <= kInsertion) {
            for (size_t i = 1; i < m; ++i) {
                const Item x = a[i];
                size_t k = i;
                for (; k > 0 && K::key(a[k - 1]) > K::key(x); --k) a[k] = a[k - 1];
                a[k] = x;
            }
            return a;
        }
        if (m < kWideDigitsFrom) return radix<8>(a, b_.data(), m);
        return radix<11>(a, b_.data(), m);
    }

    // LSD radix sort of a[0, m) on digits of Bits bits, b as the other
    // buffer; a pass whose digit is the same for every key is skipped.
    template <int Bits>
    const Item* radix(Item* a, Item* b, size_t m) {
        constexpr int kPasses = (K::kKeyBits + Bits - 1) / Bits;
        constexpr size_t kBuckets = size_t{1} << Bits;
        constexpr uint64_t kMask = kBuckets - 1;
        uint32_t* hist = hist_.data();
        std::memset(hist, 0, kPasses * kBuckets * sizeof(uint32_t));
        for (size_t i = 0; i < m; ++i) {
            const uint64_t key = K::key(a[i]);
            for (int d = 0; d < kPasses; ++d) ++hist[d * kBuckets + ((key >> (d * Bits)) & kMask)];
        }
        for (int d = 0; d < kPasses; ++d) {
            uint32_t* h = hist + d * kBuckets;
            if (h[(K::key(a[0]) >> (d * Bits)) & kMask] == m) continue;
            uint32_t sum = 0;
            for (size_t v = 0; v < kBuckets; ++v) {
                const uint32_t c = h[v];
                h[v] = sum;
                sum += c;
            }
            for (size_t i = 0; i < m; ++i) b[h[(K::key(a[i]) >> (d * Bits)) & kMask]++] = a[i];
            std::swap(a, b);
        }
        return a;
    }

    // The end of the run of keys equal to it[i]'s, within [i, end).
    static size_t run_end(const Item* it, size_t i, size_t end) {
        const uint64_t k = K::key(it[i]);
        size_t e = i + 1;
        while (e < end && K::key(it[e]) == k) ++e;
        return e;
    }

    // Every ranked cell in one ranking.
    void finish_rest(const Item* it, int64_t j, int64_t ncols, double* rank_sum,
                     double* tie_sum) {
        const int ng = s_->ngroups;
        const size_t m = m_;
        uint64_t less = 0;  // cells ranked so far
        Wide tie = 0;
        auto runs = [&](size_t i, size_t end) {
            while (i < end) {
                const size_t e = run_end(it, i, end);
                const uint64_t t = e - i;
                const uint64_t twice_mid = 2 * less + t + 1;
                for (size_t q = i; q < e; ++q) acc_[K::slot(it[q])] += twice_mid;
                if (t > 1) tie += tie_term(t);
                less += t;
                i = e;
            }
        };
        const size_t nneg = negatives(it);
        runs(0, nneg);
        const uint64_t zeros = static_cast<uint64_t>(s_->nranked) - m;
        if (zeros > 0) {
            const uint64_t twice_mid = 2 * less + zeros + 1;
            for (int g = 0; g < ng; ++g)
                acc_[static_cast<size_t>(g)] +=
                    static_cast<uint64_t>(s_->size[static_cast<size_t>(g)] - nz_[static_cast<size_t>(g)]) *
                    twice_mid;
            tie += tie_term(zeros);
            less += zeros;
        }
        runs(nneg, m);
        for (int g = 0; g < ng; ++g) {
            rank_sum[static_cast<int64_t>(g) * ncols + j] = halve(acc_[static_cast<size_t>(g)]);
            acc_[static_cast<size_t>(g)] = 0;
            nz_[static_cast<size_t>(g)] = 0;
        }
        acc_[static_cast<size_t>(ng)] = 0;
        nz_[static_cast<size_t>(ng)] = 0;
        tie_sum[j] = static_cast<double>(tie);
    }

    // For every group g but the reference r, the ranking of the cells of g and
    // r together: a run holding c_g values of g and c_r of r has, in that
    // ranking, the doubled mid-rank 2 (less_g + less_r) + c_g + c_r + 1. The
    // tie term of g's ranking is the reference's own (runs of r alone, in
    // tie_r) corrected by every run that g shares (tie_fix_[g]).
    void finish_reference(const Item* it, int64_t j, int64_t ncols, double* rank_sum,
                          double* tie_sum) {
        const int ng = s_->ngroups;
        const uint32_t r = static_cast<uint32_t>(s_->reference);
        const size_t m = m_;
        Wide tie_r = 0;
        // One run: its counts per slot, then every group in it.
        auto shared_run = [&](uint64_t c_r) {
            const uint64_t lr = less_[r];
            const Wide tr = tie_term(c_r);
            for (const uint32_t g : touched_) {
                const uint64_t c = in_run_[g];
                acc_[g] += c * (2 * (less_[g] + lr) + c + c_r + 1);
                tie_fix_[g] += tie_term(c + c_r) - tr;
                less_[g] += c;
                in_run_[g] = 0;
            }
            touched_.clear();
            tie_r += tr;
            less_[r] += c_r;
        };
        auto runs = [&](size_t i, size_t end) {
            while (i < end) {
                const size_t e = run_end(it, i, end);
                if (e == i + 1) {  // no tie: the common case
                    const uint32_t g = K::slot(it[i]);
                    if (g != r) acc_[g] += 2 * (less_[g] + less_[r]) + 2;
                    ++less_[g];
                } else {
                    uint64_t c_r = 0;
                    for (size_t q = i; q < e; ++q) {
                        const uint32_t g = K::slot(it[q]);
                        if (g == r) {
                            ++c_r;
                        } else if (in_run_[g]++ == 0) {
                            touched_.push_back(g);
                        }
                    }
                    shared_run(c_r);
                }
                i = e;
            }
        };
        const size_t nneg = negatives(it);
        runs(0, nneg);
        // The zeros: every group has its own count of them.
        const uint64_t z_r = static_cast<uint64_t>(s_->size[r] - nz_[r]);
        for (int g = 0; g < ng; ++g) {
            if (static_cast<uint32_t>(g) == r) continue;
            const uint64_t z = static_cast<uint64_t>(s_->size[static_cast<size_t>(g)] -
                                                     nz_[static_cast<size_t>(g)]);
            if (z > 0) {  // a group without zeros shares nothing: r's tie term only
                in_run_[static_cast<size_t>(g)] = z;
                touched_.push_back(static_cast<uint32_t>(g));
            }
        }
        shared_run(z_r);
        runs(nneg, m);
        for (int g = 0; g < ng; ++g) {
            const size_t gs = static_cast<size_t>(g);
            const int64_t at = static_cast<int64_t>(g) * ncols + j;
            if (static_cast<uint32_t>(g) == r) {
                rank_sum[at] = 0.0;
                tie_sum[at] = 0.0;
            } else {
                rank_sum[at] = halve(acc_[gs]);
                tie_sum[at] = static_cast<double>(tie_r + tie_fix_[gs]);
            }
            acc_[gs] = 0;
            nz_[gs] = 0;
            less_[gs] = 0;
            tie_fix_[gs] = 0;
        }
    }

    // The number of negative keys, which come first.
    size_t negatives(const Item* it) const {
        size_t lo = 0, hi = m_;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (K::key(it[mid]) < K::kZero)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    static double halve(uint64_t twice) { return static_cast<double>(twice) * 0.5; }

    const Slots* s_;
    std::vector<Item> a_, b_;
    size_t m_ = 0;
    std::vector<int64_t> nz_;    // stored nonzero values per slot, this gene
    std::vector<uint64_t> acc_;  // doubled rank sums per slot
    // Against a reference only:
    std::vector<uint64_t> less_;    // values of each slot ranked so far
    std::vector<uint64_t> in_run_;  // values of each slot in the current run
    std::vector<Wide> tie_fix_;     // tie terms of group g's ranking minus r's own
    std::vector<uint32_t> touched_;
    std::vector<uint32_t> hist_;  // radix sort histograms, one per pass
    bool nan_ = false;
};

}  // namespace rank_detail
}  // namespace korva
