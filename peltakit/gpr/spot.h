#pragma once

// Spots of a slide layout and the list operations the alignment views use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peltakit::gpr {

/// One spot. Row counts half rows (doubled-row coordinates of the hexagonal
/// grid), Col is the 0-based column. ImageX, ImageY and Tissue belong to the
/// alignment records and are never set by the layout readers.
struct Spot {
    float X = 0;
    float Y = 0;
    std::int64_t Row = 0;
    std::int64_t Col = 0;
    float Diameter = 0;
    std::int64_t Flag = 0;
    std::string FiducialName;
    float ImageX = 0;
    float ImageY = 0;
    bool Tissue = false;
};

struct FloatPoint {
    float X = 0;
    float Y = 0;
};

struct Bounds {
    FloatPoint Min;
    FloatPoint Max;
};

/// Spots in file order.
class SpotArray {
public:
    SpotArray() = default;
    explicit SpotArray(std::vector<Spot> spots) : my_spots(std::move(spots)) {}

    std::vector<Spot>& Items() noexcept { return my_spots; }
    const std::vector<Spot>& Items() const noexcept { return my_spots; }
    void Add(Spot spot) { my_spots.push_back(std::move(spot)); }
    std::size_t Size() const noexcept { return my_spots.size(); }

    /// Smallest or largest Row / Col; -1 for an empty list.
    std::int64_t GetMinRow() const;
    std::int64_t GetMaxRow() const;
    std::int64_t GetMinCol() const;
    std::int64_t GetMaxCol() const;
    /// Smallest X / Y starting from -1, where a current value of exactly -1
    /// counts as unset; largest X / Y starting from -1.
    float GetMinX() const;
    float GetMinY() const;
    float GetMaxX() const;
    float GetMaxY() const;
    /// The spots whose Row (Col) equals `index`, in order.
    SpotArray GetRowAt(std::int64_t index) const;
    SpotArray GetColAt(std::int64_t index) const;
    /// The first spot at (row, col).
    std::optional<Spot> GetSpotAt(std::int64_t row, std::int64_t col) const;
    Bounds GetBounds() const;

private:
    std::vector<Spot> my_spots;
};

} // namespace peltakit::gpr
