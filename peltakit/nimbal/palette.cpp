/*
 * Holds the aggregate feature type set, built on first use.
 */
#include "peltakit/nimbal/palette.h"

namespace peltakit::nimbal {

const util::set::StringSet& AggregateFeatureTypes() {
    static const util::set::StringSet kTypes{"Motifs"};
    return kTypes;
}

} // namespace peltakit::nimbal
