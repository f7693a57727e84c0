/*
 * Turns the bytes of a slide design message into the plain slide state in two steps:
 * ParseBriselSlide decodes the protobuf message, and NewSlideStateFromProto checks and copies it.
 * Both report bad input as SlideDesignError.
 */
#include "server/slidesproto/brisel_schema/slide_state.h"

#include <cstdint>

namespace server::slidesproto::brisel_schema {
namespace {

namespace pb = ::brisel_schema;

// Generated getters hand out default instances for absent messages, which
// would convert silently to zeros: every required part is checked first.
void Require(bool present, const char* what) {
    if (!present) {
        throw SlideDesignError(std::string("slide design lacks ") + what);
    }
}

// Keeps the order of the points, which defines the outline.
std::vector<Point2D> Vertices(const pb::Polygon& polygon) {
    std::vector<Point2D> out;
    out.reserve(static_cast<std::size_t>(polygon.vertices_size()));
    for (const pb::Point2D& v : polygon.vertices()) {
        out.push_back({v.x(), v.y()});
    }
    return out;
}

} // namespace

pb::BriselSlide ParseBriselSlide(std::string_view bytes) {
    pb::BriselSlide slide;
    // ParseFromArray takes an int length, so the size is checked before the cast; a larger input
    // would otherwise turn into a wrong length.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
        !slide.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        throw SlideDesignError("slide design file is not a valid slide design message");
    }
    return slide;
}

// Parents are checked before their parts, so the error names the outermost missing one. The state
// is local until returned, so a throw halfway leaves the caller with no partial result.
NimbalBriselSlideState NewSlideStateFromProto(const pb::BriselSlide& slide) {
    Require(slide.has_fiducial_design(), "fiducial_design");
    Require(slide.fiducial_design().has_circular(), "fiducial_design.circular");
    Require(slide.has_spot_design(), "spot_design");
    NimbalBriselSlideState state;
    for (const pb::CircularFiducial& f : slide.fiducial_design().circular().fiducials()) {
        Require(f.has_center(), "the center of a circular fiducial");
        Fiducial out{f.center().x(), f.center().y(), {}};
        for (const pb::Ring& r : f.rings()) {
            out.rings.push_back({r.inner_radius(), r.outer_radius()});
        }
        state.fiducialDesign.fiducials.push_back(std::move(out));
    }
    for (const pb::LandmarkFiducial& l : slide.fiducial_design().landmarks()) {
        Require(l.has_landmark_point(), "the landmark_point of a landmark fiducial");
        Landmark out;
        out.id = l.id();
        out.x = l.landmark_point().x();
        out.y = l.landmark_point().y();
        // The two outlines are optional: an absent one leaves its vertex list empty instead of
        // raising an error.
        if (l.has_exterior()) {
            out.exteriorPolygonVertices = Vertices(l.exterior());
        }
        if (l.has_interior()) {
            out.interiorPolygonVertices = Vertices(l.interior());
        }
        state.fiducialDesign.landmarks.push_back(std::move(out));
    }
    for (const pb::Spot& s : slide.spot_design().spots()) {
        Require(s.has_center(), "the center of a spot");
        Require(s.has_grid_idx(), "the grid_idx of a spot");
        // The values are matched by position: row and column in the grid first, then the x and y
        // of the center.
        state.spotDesign.spots.push_back({s.grid_idx().row(), s.grid_idx().col(), s.center().x(), s.center().y()});
    }
    // One diameter holds for the whole spot design, not one per spot.
    state.spotDesign.diameter = slide.spot_design().diameter();
    return state;
}

} // namespace server::slidesproto::brisel_schema
