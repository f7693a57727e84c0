/*
 * Lists the server's HTTP endpoints as two constant tables, one for expression datasets and one
 * for immune repertoires, each row tying request methods and a path to a handler. Main puts both
 * tables into the router configuration before NewRouter builds the router, and requests then reach
 * the handlers through that router. The tables hold no request state, and building them calls no
 * handler, so they can be filled before the stores that the handlers share exist. A new endpoint
 * takes its handler's header in the include list and one row in the table for its kind of dataset.
 */
#include "server/peltaserver/route_table.h"

#include "server/api/nimbal/align/align_files.h"
#include "server/api/nimbal/align/import_handlers.h"
#include "server/api/nimbal/align/registration.h"
#include "server/api/nimbal/analysis/recluster.h"
#include "server/api/nimbal/diffexp/diffexp.h"
#include "server/api/nimbal/fileio/barcode_files.h"
#include "server/api/nimbal/fileio/fragments_location.h"
#include "server/api/nimbal/fileio/load_save_handlers.h"
#include "server/api/nimbal/atac/motifs.h"
#include "server/api/nimbal/atac/peaks.h"
#include "server/api/nimbal/expression/linked_features.h"
#include "server/api/nimbal/featurelinkage/featurelinkage.h"
#include "server/api/nimbal/filter/filter.h"
#include "server/api/nimbal/gene/gene_handlers.h"
#include "server/api/nimbal/genelist/genelist.h"
#include "server/api/nimbal/spatial/tiles.h"
#include "server/api/nimbal/projection/projection_exchange.h"
#include "server/api/trevik/chains/chain_exports.h"
#include "server/api/trevik/chains/chain_views.h"
#include "server/api/trevik/clonotypes/clonotype_export.h"
#include "server/api/trevik/clonotypes/clonotype_list.h"
#include "server/api/trevik/fileio/load_save_handlers.h"
#include "server/api/trevik/genes/genes.h"
#include "server/api/trevik/samples/sample_views.h"
#include "server/api/trevik/summary/charts.h"

namespace server::peltaserver {

namespace nimbal = api::nimbal;
namespace trevik = api::trevik;
using api::RouteEntry;

// The table is a static inside the function, so it is built on the first call, exactly once even
// if threads race, and each later call returns the same vector. Paths are relative to "/nimbal",
// which is why "/load" and "/save" can stand both here and in the Trevik table without clashing.
// Callers get a const reference and can't add rows; a program that needs further routes sets the
// extra_routes hook.
const std::vector<RouteEntry>& NimbalRouteTable() {
    // A row gives the methods, the path, the handler and, in the last row alone, a fourth text
    // value. One path may take two rows when the methods differ: POST on "/analysis/recluster"
    // goes to ReclusterAnalysis and DELETE on it to ReclusterCancel. Names in braces are
    // placeholders, so "/spatial/tile_files/{zoom}/{tilename}" covers "/spatial/tile_files/12/a"
    // with zoom 12 and tilename a. Import rows take GET and export rows take POST, so a client
    // that swaps the two doesn't reach the handler.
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
        // Feature queries, filters, linkage, the genome browser, motifs and tiles.
        {{"GET"}, "/genes/ensemble", nimbal::gene::GeneEnsembleHandler},
        {{"GET"}, "/genes/name", nimbal::gene::GeneNameHandler},
        {{"GET"}, "/genes/exp", nimbal::gene::GeneExpressionHandler},
        {{"GET"}, "/genes/projection", nimbal::gene::GeneExpressionProjectionHandler},
        {{"GET"}, "/genes/search", nimbal::gene::FeatureSearchHandler},
        {{"GET"}, "/peaks_genes/search", nimbal::gene::PeakGeneSearchHandler},
        {{"GET"}, "/genes/reference/search", nimbal::gene::FeatureReferenceSearchHandler},
        {{"GET"}, "/genes/byid", nimbal::gene::FeatureLookupHandler},
        {{"GET"}, "/genes/counts", nimbal::gene::FeatureCountHandler},
        {{"POST"}, "/filter/logic", nimbal::filter::LogicFilterHandler},
        {{"POST"}, "/filter/export", nimbal::filter::FilterExportHandler},
        {{"GET"}, "/filter/import", nimbal::filter::FilterImportHandler},
        {{"POST"}, "/expression/linked_features", nimbal::expression::LinkedFeaturesExpHandler},
        {{"GET"}, "/featurelinkage/feature", nimbal::featurelinkage::LinkageHandler},
        {{"POST"}, "/peaks/density", nimbal::atac::PeakDensityHandler},
        {{"POST"}, "/peaks/shape", nimbal::atac::PeakShapeHandler},
        {{"GET"}, "/motifs/coloring", nimbal::atac::MotifZScoreHandler},
        {{"GET"}, "/spatial/tile", nimbal::spatial::LoadDZIHandler},
        {{"GET"}, "/spatial/tile_files/{zoom}/{tilename}", nimbal::spatial::LoadTileHandler},
        // Spatial image alignment.
        {{"POST"}, "/align/register_images", nimbal::align::RegisterImagesHandler},
        {{"GET"}, "/align/image/pages", nimbal::align::ImageNumPagesHandler},
        {{"GET"}, "/align/image/import", nimbal::align::ImportImageHandler},
        {{"GET"}, "/align/gpr/file", nimbal::align::ImportGPRAreaFileHandler},
        {{"GET"}, "/align/gpr/serial", nimbal::align::ImportGPRAreaSerialHandler},
        {{"GET"}, "/align/slide/file", nimbal::align::ImportGPRSlideFileHandler},
        {{"GET"}, "/align/slide/serial", nimbal::align::ImportGPRSlideSerialHandler},
        {{"GET"}, "/align/gal", nimbal::align::ImportGALHandler},
        {{"GET"}, "/align/import", nimbal::align::AlignImportHandler},
        {{"POST"}, "/align/export", nimbal::align::AlignExportHandler},
        {{"GET"}, "/align/slide/brisel", nimbal::align::ImportBriselSlideFileHandler},
        // Differential expression and re-clustering.
        {{"GET"}, "/diffexp/clustering", nimbal::diffexp::PrecomputedDiffExpHandler},
        {{"POST"}, "/diffexp/track", nimbal::diffexp::DynamicDiffExpHandler},
        {{"POST"}, "/diffexp/export", nimbal::diffexp::ExportDiffExpHandler},
        {{"GET"}, "/analysis/hello", nimbal::analysis::SayHello},
        {{"POST"}, "/analysis/recluster", nimbal::analysis::ReclusterAnalysis},
        {{"DELETE"}, "/analysis/recluster", nimbal::analysis::ReclusterCancel, "NimbalAnalysisReclusterCancel"},
    };
    // The reference stays usable for worker threads during shutdown, because the signal task
    // leaves through std::_Exit, which runs no static destructors.
    return table;
}

// Works like NimbalRouteTable, with a static of its own. Equal paths can lead to different
// operations: "/save" calls SaveFileAs here but SaveFile there, where SaveFileAs sits at
// "/saveas". A handler's namespace doesn't follow from its path either: "/clonotypes/genes" and
// "/features/esc_metrics" are served from genes, and "/barcode/export" from chains.
const std::vector<RouteEntry>& TrevikRouteTable() {
    // "/load" lists two methods in one row, so its handler must cope with both GET and POST.
    // Unlike in the Nimbal table, exports differ in method: the two under "/clonotypes" take POST,
    // while those under "/summary", "/chains", "/barcode" and "/samples" take GET. "/cache/clear"
    // is the way in for a client while the server runs; shutdown deletes the working copies
    // through the start-up hook instead.
    static const std::vector<RouteEntry> table = {
        // Immune-repertoire handlers join here, one line each, in this order:
        // /load (GET and POST), /load/nimbal, /save, /clonotypes..., /genes, /honeycomb, /features/esc_metrics,
        // /summary/..., /clonotype_chains, /chains..., /barcode/export, /samples..., /cache/clear.
        {{"GET", "POST"}, "/load", trevik::fileio::LoadFile},
        {{"GET"}, "/load/nimbal", trevik::fileio::LoadNimbalFile},
        {{"POST"}, "/save", trevik::fileio::SaveFileAs},
        {{"POST"}, "/clonotypes", trevik::clonotypes::LoadClonotypes},
        {{"POST"}, "/clonotypes/barcodes", trevik::clonotypes::LoadClonotypeBarcodes},
        {{"POST"}, "/clonotypes/export", trevik::clonotypes::ExportClonotypes},
        {{"POST"}, "/clonotypes/export_barcodes", trevik::clonotypes::ExportClonotypeBarcodes},
        {{"GET"}, "/clonotypes/genes", trevik::genes::LoadClonotypeGenes},
        {{"GET"}, "/genes", trevik::genes::LoadGenes},
        {{"POST"}, "/honeycomb", trevik::clonotypes::Honeycomb},
        {{"GET"}, "/features/esc_metrics", trevik::genes::ExactSubClonotypeFeatureMetrics},
        {{"GET"}, "/summary/clonotypes", trevik::summary::LoadTopClonotypes},
        {{"GET"}, "/summary/cdr3", trevik::summary::LoadTopCdr3s},
        {{"GET"}, "/summary/genes", trevik::summary::LoadGeneUsage},
        {{"GET"}, "/summary/heatmap", trevik::summary::LoadVJHeatmap},
        {{"GET"}, "/summary/isotypes", trevik::summary::LoadIsotypes},
        {{"GET"}, "/summary/genes/export", trevik::summary::ExportGeneUsage},
        {{"GET"}, "/clonotype_chains", trevik::chains::LoadClonotypeChains},
        {{"GET"}, "/chains", trevik::chains::LoadExactChains},
        {{"GET"}, "/chains/export", trevik::chains::ExportChainFASTAHandler},
        {{"GET"}, "/chains/export_clonotype_chains", trevik::chains::ExportClonotypeChainsCSVHandler},
        {{"GET"}, "/chains/feature_metrics", trevik::chains::FeatureMetricsByClonotypeId},
        {{"GET"}, "/barcode/export", trevik::chains::ExportExactChainBarcodeCSVHandler},
        {{"GET"}, "/samples", trevik::samples::LoadSampleTable},
        {{"GET"}, "/samples/pairwise", trevik::samples::LoadPairwiseSamples},
        {{"GET"}, "/samples/clonotypes/export", trevik::samples::ExportTopClonotypes},
        {{"POST"}, "/cache/clear", trevik::fileio::ClearDatabases},
    };
    return table;
}

} // namespace server::peltaserver
