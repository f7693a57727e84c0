/*
 * Holds the route tables of both groups and attaches them together with the pages the groups have
 * in common. A table entry pairs methods and a path with a factory, not a finished handler,
 * because the renderer exists only once a group is being attached. Attaching creates that
 * renderer, adds the page routes, then walks the table in order and calls each factory with it. A
 * new route therefore needs just a table line and the include for its handler.
 */
#include "server/api/route_table.h"

#include "server/api/common/renderer.h"
#include "server/api/nimbal/analysis/recluster.h"
#include "server/api/nimbal/diffexp/diffexp.h"
#include "server/api/nimbal/fileio/barcode_files.h"
#include "server/api/nimbal/fileio/fragments_location.h"
#include "server/api/nimbal/fileio/load_save_handlers.h"
#include "server/api/nimbal/genelist/genelist.h"
#include "server/api/nimbal/projection/projection_exchange.h"
#include "server/api/pages.h"

#include <memory>

namespace server::api {
namespace {

// Both groups get the same paths here; the title and the error handling are what the callers vary.
void AttachPages(RouteGroup& group, const common::RendererPtr& renderer, const std::string& debug_root,
                 const std::string& app_title, bool raise_render_errors) {
    group.Handle({"GET"}, "", TestRouteHandler(renderer));
    group.Handle({"GET"}, "/app", PageHandler(renderer, "app", app_title, raise_render_errors));
    if (!debug_root.empty()) {
        // The group prefix is added for the handler alone, since it sees the full request path
        // while the route is given relative to the group.
        group.HandlePrefix({}, "/debug/", StaticFilesHandler(debug_root, group.Prefix() + "/debug/"));
        group.Handle({"GET"}, "/tracer", PageHandler(renderer, "debug", "Debugger", raise_render_errors));
    }
}

void AttachTable(RouteGroup& group, const common::RendererPtr& renderer, const std::vector<RouteEntry>& table) {
    for (const RouteEntry& entry : table) {
        // Every handler in the table receives the same renderer, so the group's templates are
        // shared rather than built per route.
        group.Handle(entry.methods, entry.path, entry.factory(renderer), entry.name);
    }
}

} // namespace

const std::vector<RouteEntry>& NimbalRouteTable() {
    // Built on the first call, which C++ makes thread-safe, and kept until the program exits, so
    // the returned reference stays valid. "/analysis/recluster" appears twice, told apart by
    // method: POST goes to ReclusterAnalysis, DELETE to ReclusterCancel. The DELETE entry is the
    // only one to give a route name.
    static const std::vector<RouteEntry> table = {
        // Expression-dataset handlers join here, one line each, in this order:
        // /load, /save, /saveas, /genes/..., /peaks_genes/search, /diffexp/..., /expression/linked_features,
        // /genelist/..., /barcodes/..., /filter/..., /peaks/..., /motifs/coloring, /projection/..., /align/...,
        // /spatial/tile, /spatial/tile_files/{zoom}/{tilename}, /featurelinkage/feature, /analysis/....
        {{"GET"}, "/load", nimbal::fileio::LoadFile},
        {{"POST"}, "/save", nimbal::fileio::SaveFile},
        {{"POST"}, "/saveas", nimbal::fileio::SaveFileAs},
        {{"GET"}, "/genelist/import", nimbal::genelist::GeneListImportHandler},
        {{"POST"}, "/genelist/export", nimbal::genelist::GeneListExportHandler},
        {{"GET"}, "/barcodes/import", nimbal::fileio::ImportBarcodes},
        {{"POST"}, "/barcodes/export", nimbal::fileio::ExportBarcodes},
        {{"POST"}, "/peaks/fragments/set", nimbal::fileio::SetFragmentsFilePath},
        {{"POST"}, "/peaks/fragments/seturl", nimbal::fileio::SetFragmentsUrlPath},
        {{"GET"}, "/projection/import", nimbal::projection::ImportProjection},
        {{"POST"}, "/projection/export", nimbal::projection::ExportProjection},
        // Differential expression and re-clustering.
        {{"GET"}, "/diffexp/clustering", nimbal::diffexp::PrecomputedDiffExpHandler},
        {{"POST"}, "/diffexp/track", nimbal::diffexp::DynamicDiffExpHandler},
        {{"POST"}, "/diffexp/export", nimbal::diffexp::ExportDiffExpHandler},
        {{"GET"}, "/analysis/hello", nimbal::analysis::SayHello},
        {{"POST"}, "/analysis/recluster", nimbal::analysis::ReclusterAnalysis},
        {{"DELETE"}, "/analysis/recluster", nimbal::analysis::ReclusterCancel, "NimbalAnalysisReclusterCancel"},
    };
    return table;
}

const std::vector<RouteEntry>& TrevikRouteTable() {
    // With no entries, attaching this table adds nothing, and the group consists of its page
    // routes alone.
    static const std::vector<RouteEntry> table = {
        // Immune-repertoire handlers join here, one line each, in this order:
        // /load (GET and POST), /load/nimbal, /save, /clonotypes..., /genes, /honeycomb, /features/esc_metrics,
        // /summary/..., /clonotype_chains, /chains..., /barcode/export, /samples..., /cache/clear.
    };
    return table;
}

void AttachNimbalRoutes(RouteGroup& group, const common::TemplateSet& templates, const std::string& debug_root) {
    const auto renderer = std::make_shared<const common::Renderer>(templates);
    // Passing false means a page that fails to render ends with the renderer's own answer, and no
    // exception leaves the handler.
    AttachPages(group, renderer, debug_root, "Pelta Cell Browser", false);
    AttachTable(group, renderer, NimbalRouteTable());
}

void AttachTrevikRoutes(RouteGroup& group, const common::TemplateSet& templates, const std::string& debug_root) {
    const auto renderer = std::make_shared<const common::Renderer>(templates);
    // Passing true lets a render error leave the page handler, so whatever calls the handler must
    // be ready to catch it.
    AttachPages(group, renderer, debug_root, "Pelta VDJ Browser", true);
    AttachTable(group, renderer, TrevikRouteTable());
}

} // namespace server::api
