/*
 * Answers extent and lookup questions about a list of spots by scanning it from front to back on
 * every call. Nothing is cached or sorted, so edits made through Items() or Add() show in the next
 * result. Integer and float extremes use separate templates because they start from different
 * values.
 */
#include "peltakit/gpr/spot.h"

#include <algorithm>

namespace peltakit::gpr {
namespace {

// Starts from the first spot instead of -1, so negative rows or columns compare correctly. A
// result of -1 can therefore be a real extreme as well as the mark of an empty list.
template <class Get_>
std::int64_t Extreme(const std::vector<Spot>& spots, Get_ get, bool largest) {
    if (spots.empty()) {
        return -1;
    }
    std::int64_t best = get(spots.front());
    for (const Spot& s : spots) {
        best = largest ? std::max(best, get(s)) : std::min(best, get(s));
    }
    return best;
}

// The unset test lets the first spot in whatever its size: 5 replaces -1, then 3 replaces 5.
template <class Get_>
float MinFloat(const std::vector<Spot>& spots, Get_ get) {
    float current = -1;
    for (const Spot& s : spots) {
        if (current == -1 || current > get(s)) {
            current = get(s);
        }
    }
    return current;
}

template <class Get_>
float MaxFloat(const std::vector<Spot>& spots, Get_ get) {
    float current = -1;
    for (const Spot& s : spots) {
        if (get(s) > current) {
            current = get(s);
        }
    }
    return current;
}

} // namespace

std::int64_t SpotArray::GetMinRow() const {
    return Extreme(
        my_spots, [](const Spot& s) { return s.Row; }, false);
}
std::int64_t SpotArray::GetMaxRow() const {
    return Extreme(
        my_spots, [](const Spot& s) { return s.Row; }, true);
}
std::int64_t SpotArray::GetMinCol() const {
    return Extreme(
        my_spots, [](const Spot& s) { return s.Col; }, false);
}
std::int64_t SpotArray::GetMaxCol() const {
    return Extreme(
        my_spots, [](const Spot& s) { return s.Col; }, true);
}
float SpotArray::GetMinX() const {
    return MinFloat(my_spots, [](const Spot& s) { return s.X; });
}
float SpotArray::GetMinY() const {
    return MinFloat(my_spots, [](const Spot& s) { return s.Y; });
}
float SpotArray::GetMaxX() const {
    return MaxFloat(my_spots, [](const Spot& s) { return s.X; });
}
float SpotArray::GetMaxY() const {
    return MaxFloat(my_spots, [](const Spot& s) { return s.Y; });
}

// An index that no spot has gives an empty array.
SpotArray SpotArray::GetRowAt(std::int64_t index) const {
    SpotArray out;
    for (const Spot& s : my_spots) {
        if (s.Row == index) {
            out.Add(s);
        }
    }
    return out;
}

SpotArray SpotArray::GetColAt(std::int64_t index) const {
    SpotArray out;
    for (const Spot& s : my_spots) {
        if (s.Col == index) {
            out.Add(s);
        }
    }
    return out;
}

// Returns a copy, so edits to the result do not reach the list.
std::optional<Spot> SpotArray::GetSpotAt(std::int64_t row, std::int64_t col) const {
    for (const Spot& s : my_spots) {
        if (s.Row == row && s.Col == col) {
            return s;
        }
    }
    return std::nullopt;
}

// An empty list gives -1 in all four values.
Bounds SpotArray::GetBounds() const { return Bounds{{GetMinX(), GetMinY()}, {GetMaxX(), GetMaxY()}}; }

} // namespace peltakit::gpr
