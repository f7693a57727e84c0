#pragma once

/// Package tables of the dataset model: the colour type of track groups, the
/// default group palette and the feature types treated as aggregates.

#include "peltakit/util/set/set.h"

#include <array>
#include <cstdint>

namespace peltakit::nimbal {

/// A group colour as [r, g, b]; JSON a list of three integers.
using Color = std::array<std::int64_t, 3>;

/// The colour of anything without one.
inline constexpr Color ColorBlack{0, 0, 0};

/// Ten default group colours; group i takes entry i mod 10.
inline constexpr std::array<Color, 10> PlotlyColorPalette{{
    {31, 119, 180},
    {255, 127, 15},
    {42, 160, 42},
    {214, 39, 40},
    {148, 103, 189},
    {140, 86, 75},
    {227, 119, 194},
    {127, 127, 127},
    {188, 189, 34},
    {23, 191, 207},
}};

/// The feature types the matrix codecs treat as aggregates: {"Motifs"}.
const util::set::StringSet& AggregateFeatureTypes();

} // namespace peltakit::nimbal
