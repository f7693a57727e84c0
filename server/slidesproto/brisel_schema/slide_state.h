#pragma once

// The slide state drawn by the alignment views, converted from a slide
// design message: fiducials with their rings, landmarks with their
// outlines, and the capture spots with their grid positions.

#include "proto/brisel_schema.pb.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace server::slidesproto::brisel_schema {

struct Point2D {
    float x = 0;
    float y = 0;
};

struct Ring {
    float innerRadius = 0;
    float outerRadius = 0;
};

struct Landmark {
    std::string id;
    float x = 0;
    float y = 0;
    std::vector<Point2D> exteriorPolygonVertices;
    std::vector<Point2D> interiorPolygonVertices;
};

struct Fiducial {
    float x = 0;
    float y = 0;
    std::vector<Ring> rings;
};

struct FiducialDesign {
    std::vector<Landmark> landmarks;
    std::vector<Fiducial> fiducials;
};

struct BriselSpot {
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    float x = 0;
    float y = 0;
};

struct SpotDesign {
    float diameter = 0;
    std::vector<BriselSpot> spots;
};

struct NimbalBriselSlideState {
    FiducialDesign fiducialDesign;
    SpotDesign spotDesign;
};

/// A slide design that lacks a part the conversion needs; not client-facing.
class SlideDesignError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Parses the protobuf binary encoding of one slide design.
/// @throws SlideDesignError when the bytes are not a valid message.
::brisel_schema::BriselSlide ParseBriselSlide(std::string_view bytes);

/// The slide state of a design.
/// @throws SlideDesignError when fiducial_design, its circular design,
/// spot_design, a fiducial's center, a landmark's landmark_point, or a
/// spot's center or grid_idx is absent.
NimbalBriselSlideState NewSlideStateFromProto(const ::brisel_schema::BriselSlide& slide);

} // namespace server::slidesproto::brisel_schema
