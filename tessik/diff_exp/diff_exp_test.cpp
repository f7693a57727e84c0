/*
 * Checks the parameter estimation and the two-group comparison of diff_exp.h against numbers
 * computed elsewhere, against the matrix library's own row statistics, and against themselves with
 * the matrix stored the other way round. The tests build small count tables, turn them into
 * matrices by features or by cells, estimate an SSeqParams and, for the comparison tests, pass it
 * on with two cell lists. Comparisons with outside numbers allow a small relative error, while
 * comparisons between two runs of this code demand equality. The remaining tests pin edge cases:
 * degenerate dispersions, empty groups, rejected input, sums beyond 32 bits, and exceptions that
 * leave the worker threads.
 */
#include "tessik/diff_exp/diff_exp.h"

#include "kompa/stats.h"
#include "tessik/core/error.h"
#include "tessik/diff_exp/dist.h"
#include "tessik/testing/count_tables.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace tessik::diff_exp;
using testing_table = tessik::testing::CountTable;
namespace fixtures = tessik::testing;

// Six features by eight cells; feature 3 has no counts (never used),
// feature 2 is constant before normalisation.
const testing_table kTable = {
    {0, 3, 0, 1, 5, 0, 2, 0}, {10, 0, 4, 4, 0, 7, 1, 3}, {1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0}, {2, 9, 0, 0, 12, 1, 0, 6}, {0, 0, 20, 0, 0, 0, 15, 1},
};

// Element-wise comparison by relative error, so one tolerance suits both tiny and large values. A
// failed size check leaves this helper before the loop can index past the end of got, but the
// calling test carries on.
void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        // A relative error would divide by zero here, so an expected zero has to be met exactly.
        // This also pins values that are set or clamped to 0, such as the factors of unselected
        // columns.
        if (want[i] == 0.0) {
            EXPECT_EQ(got[i], 0.0);
        } else {
            // A NaN in got fails too, because NaN is not less than or equal to the tolerance.
            EXPECT_LE(std::fabs((got[i] - want[i]) / want[i]), tolerance) << got[i] << " vs " << want[i];
        }
    }
}

// One row of the reference table: the inputs of an estimation, then its expected outputs. The rows
// are filled by position, so the field order here must match the initialisers in kParamsCases.
struct ParamsCase {
    const char* name;
    std::optional<double> zeta_quantile;
    // Indices are held by value, because the function under test takes only a span and something
    // has to own the elements during the call.
    std::optional<std::vector<std::size_t>> cells;
    std::optional<std::vector<double>> totals;
    // The size factors have eight entries in each row, one per matrix column; the other three
    // vectors have six, one per feature.
    std::vector<double> size_factors, means, variances, moment_dispersions;
    double zeta, delta;
    std::vector<double> dispersions;
};

// Expected values: an independent numpy transcription of the estimation
// (column sums, numpy.percentile medians and quantiles, math.fsum for the
// mean of the moment dispersions), float64 throughout.
const ParamsCase kParamsCases[] = {
    {"all cells, default quantile",
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {1.0, 1.0, 1.9230769230769231, 0.46153846153846156, 1.3846153846153846, 0.6923076923076923, 1.4615384615384615,
      0.8461538461538461},
     {1.2682748538011697, 4.385930356193514, 1.089920255183413, 0.0, 3.525252525252525, 2.730622009569378},
     {1.9673719050306075, 17.60242378443915, 0.2417872617159027, 0.0, 14.132409958167532, 19.404841464252197},
     {0.3337137179928418, 0.6115631284048292, 0.0, 0.0, 0.7597088491537675, 2.0215514846572553},
     1.9963146319471856,
     0.18607935371336395,
     {0.6430894215447143, 0.8692367932376, 0.37147293652126434, 0.0, 0.9898156540141753, 2.016855427415206}},
    {"cell list with a repeat, quantile 0.9",
     0.9,
     std::vector<std::size_t>{1, 2, 2, 4, 6, 7},
     std::nullopt,
     {0.0, 0.7027027027027027, 1.3513513513513513, 0.0, 0.972972972972973, 0.0, 1.027027027027027, 0.5945945945945946},
     {1.892581346528715, 1.9898564593301433, 1.0977261821998663, 0.0, 5.871989121989121, 7.647846889952153},
     {4.489261536872461, 3.3617833566081363, 0.12053863358130235, 0.0, 35.18216702467867, 50.54747533252445},
     {0.7578898474866095, 0.36880018641620405, 0.0, 0.0, 0.8768719379504594, 0.7561694787350134},
     0.8292791017649195,
     0.46282694334823016,
     {0.7909307178321493, 0.5819222352833584, 0.3838127118524236, 0.0, 0.8548446910534329, 0.7900065820912863}},
    {"given cell totals",
     std::nullopt,
     std::nullopt,
     std::vector<double>{5, 8, 2, 9, 4, 4, 6, 3},
     {1.1111111111111112, 1.7777777777777777, 0.4444444444444444, 2.0, 0.8888888888888888, 0.8888888888888888,
      1.3333333333333333, 0.6666666666666666},
     {1.1640625, 4.140625, 1.0890625, 0.0, 3.8109375, 7.21875},
     {3.26849365234375, 13.958740234375, 0.2867749023437498, 0.0, 22.14982177734375, 217.1162109375},
     {1.3557790157319032, 0.5060773604825236, 0.0, 0.0, 1.138002784412476, 3.687211792598515},
     3.6405831370611828,
     0.18612103039876457,
     {1.7810291130530524, 1.0894748054102232, 0.677589084722194, 0.0, 1.603785618303157, 3.678533219183797}},
};

// Runs the estimation on a case's inputs. An absent list has to stay nullopt rather than become an
// empty span: nullopt selects every column, while an empty list is an error. The spans point into
// c, which must outlive the call; the returned parameters own their vectors.
template <class Matrix_>
SSeqParams params_of(const Matrix_& m, const ParamsCase& c) {
    std::optional<std::span<const std::size_t>> cells;
    if (c.cells) {
        cells = std::span<const std::size_t>(*c.cells);
    }
    std::optional<std::span<const double>> totals;
    if (c.totals) {
        totals = std::span<const double>(*c.totals);
    }
    return compute_sseq_params(m, c.zeta_quantile, cells, totals);
}

// Compares every field with no tolerance, which is what the promise of equal results in both
// orientations needs. A NaN on both sides would still fail, since NaN is not equal to itself.
void expect_identical(const SSeqParams& x, const SSeqParams& y) {
    EXPECT_EQ(x.num_cells, y.num_cells);
    EXPECT_EQ(x.num_features, y.num_features);
    EXPECT_EQ(x.size_factors, y.size_factors);
    EXPECT_EQ(x.means, y.means);
    EXPECT_EQ(x.variances, y.variances);
    EXPECT_EQ(x.used, y.used);
    EXPECT_EQ(x.moment_dispersions, y.moment_dispersions);
    EXPECT_EQ(x.zeta, y.zeta);
    EXPECT_EQ(x.delta, y.delta);
    EXPECT_EQ(x.dispersions, y.dispersions);
}

// Each case is estimated from the matrix stored by features and checked against the reference. The
// transposed view of the matrix stored by cells then has to reproduce that result exactly, so it
// needs no reference check of its own.
TEST(ComputeSseqParams, MatchesReferenceInBothOrientations) {
    const kompa::CountMatrix rows = fixtures::by_features(kTable);
    const kompa::CountMatrix cells = fixtures::by_cells(kTable);
    const auto columns = kompa::t(cells);
    for (const ParamsCase& c : kParamsCases) {
        SCOPED_TRACE(c.name);
        const SSeqParams p = params_of(rows, c);
        // Repeats count towards the number of cells: the list {1, 2, 2, 4, 6, 7} gives 6, although
        // it names only five different columns.
        EXPECT_EQ(p.num_cells, c.cells ? c.cells->size() : 8u);
        EXPECT_EQ(p.num_features, 6u);
        // A size factor is the cell's total divided by the median total. In the first case the
        // totals are 13, 13, 25, 6, 18, 9, 19, 11 with median 13, so cell 2 gets 25 / 13 = 1.923.
        // With the repeated list the totals 13, 25, 25, 18, 19, 11 have median 18.5, and cell 2
        // gets 25 / 18.5 = 1.351.
        expect_near_all(p.size_factors, c.size_factors, 1e-15);
        expect_near_all(p.means, c.means, 1e-14);
        expect_near_all(p.variances, c.variances, 1e-13);
        // Feature 2 has a count of 1 in every cell, yet it is used: dividing by unequal size
        // factors gives it a positive variance.
        EXPECT_EQ(p.used, (std::vector<bool>{true, true, true, false, true, true}));
        expect_near_all(p.moment_dispersions, c.moment_dispersions, 1e-13);
        // EXPECT_NEAR takes an absolute bound, so the tolerance is multiplied by the expected
        // value to make it relative, as in expect_near_all.
        EXPECT_NEAR(p.zeta, c.zeta, 1e-13 * c.zeta);
        EXPECT_NEAR(p.delta, c.delta, 1e-12 * c.delta);
        // For used features the shrunk value is (1 - delta) * moment + delta * zeta. In the first
        // case feature 2 has moment 0 and so gets 0.18608 * 1.99631 = 0.37147. Feature 3 is not
        // used and stays at 0 instead of being pulled towards zeta.
        expect_near_all(p.dispersions, c.dispersions, 1e-12);
        // Stored by cells, the same numbers to the last bit.
        expect_identical(params_of(columns, c), p);
    }
}

TEST(ComputeSseqParams, LargeRandomMatrixIsIdenticalInBothOrientations) {
    // Enough entries for the walks to split over the pool.
    const testing_table table = fixtures::random_table(300, 700, 0.2, 42);
    const kompa::CountMatrix rows = fixtures::by_features(table);
    const kompa::CountMatrix cells = fixtures::by_cells(table);
    // Every third column, with multiples of 21 entered twice: 0, 0, 3, 6, ..., 18, 21, 21, and so
    // on. The copies sit next to each other, so the list stays ascending as the estimation
    // requires.
    std::vector<std::size_t> list;
    for (std::size_t c = 0; c < 700; c += 3) {
        list.push_back(c);
        if (c % 7 == 0) {
            list.push_back(c);
        }
    }
    expect_identical(compute_sseq_params(rows, std::nullopt, std::nullopt, std::nullopt),
                     compute_sseq_params(kompa::t(cells), std::nullopt, std::nullopt, std::nullopt));
    // The second pair runs with a repeated-column list and the median as shrinkage target, so the
    // multiplicities must also agree between the two storage orders.
    expect_identical(compute_sseq_params(rows, 0.5, list, std::nullopt),
                     compute_sseq_params(kompa::t(cells), 0.5, list, std::nullopt));
}

TEST(ComputeSseqParams, AgreesWithTheMatrixRowStatistics) {
    // The means and variances come from walks with a per-column multiplicity
    // table; they must equal the matrix library's mean_var_rows over the
    // size-normalised view bit for bit, repeated columns included.
    const testing_table table = fixtures::random_table(200, 500, 0.15, 7);
    const kompa::CountMatrix rows = fixtures::by_features(table);
    // Odd columns only, with odd multiples of 9 entered twice, so the list has both gaps and
    // repeats.
    std::vector<std::size_t> list;
    for (std::size_t c = 1; c < 500; c += 2) {
        list.push_back(c);
        if (c % 9 == 0) {
            list.push_back(c);
        }
    }
    const SSeqParams p = compute_sseq_params(rows, std::nullopt, list, std::nullopt);
    // Because a cell list was given, size_factors has one entry for each of the 500 columns, 0
    // where unselected. It can therefore be applied to the whole matrix, while the list passed to
    // mean_var_rows picks the columns.
    auto factors = std::make_shared<const std::vector<double>>(p.size_factors);
    const auto view = kompa::compose_map(rows, kompa::SizeNormalized(factors));
    const kompa::MeanVar want = kompa::mean_var_rows(view, list);
    EXPECT_EQ(p.means, want.mean);
    EXPECT_EQ(p.variances, want.var);

    // The group sums equal the library's two-list row sums.
    const std::vector<std::size_t> a(list.begin(), list.begin() + 60);
    // Starts at entry 40 while a ends after entry 59, so 20 list entries belong to both groups and
    // have to be added to both sums.
    const std::vector<std::size_t> b(list.begin() + 40, list.end());
    const DiffExpResult r = sseq_differential_expression(rows, a, b, p);
    const kompa::DualSums sums = kompa::sum_rows_dual(rows, a, b);
    EXPECT_EQ(r.sums_a, std::vector<std::uint64_t>(sums.a.begin(), sums.a.end()));
    EXPECT_EQ(r.sums_b, std::vector<std::uint64_t>(sums.b.begin(), sums.b.end()));
}

// Covers two ways for the shrinkage target to have nothing to work with: no used feature at all,
// and used features whose moment dispersions are all 0. Both must end in plain zeros, not NaN.
TEST(ComputeSseqParams, NoUsedFeatureOrNoPositiveDispersion) {
    // Every feature constant over equal-sized cells: variance 0 everywhere.
    const kompa::CountMatrix flat = fixtures::by_features({{2, 2, 2}, {5, 5, 5}});
    const SSeqParams none = compute_sseq_params(flat, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(none.used, (std::vector<bool>{false, false}));
    EXPECT_EQ(none.zeta, 0.0);
    EXPECT_EQ(none.delta, 0.0);
    EXPECT_EQ(none.dispersions, (std::vector<double>{0.0, 0.0}));

    // Used features whose moment estimates are clamped to 0 (less spread than
    // the sizes alone explain): zeta 0 and every dispersion 0.
    const kompa::CountMatrix poisson = fixtures::by_features({{1, 2, 1, 2}, {2, 1, 2, 1}, {3, 3, 3, 3}});
    const SSeqParams clamped = compute_sseq_params(poisson, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(clamped.moment_dispersions, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(clamped.zeta, 0.0);
    EXPECT_EQ(clamped.dispersions, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(ComputeSseqParams, OneUsedFeatureKeepsItsMomentDispersion) {
    // One used feature (equal totals make the constant one unused): its
    // moment dispersion is also the target, so the spread around the target
    // is 0. The weight is then taken as 0 instead of 0/0, and the dispersion
    // stays the moment dispersion (it was NaN).
    const kompa::CountMatrix m = fixtures::by_features({{4, 4, 4, 4}, {1, 9, 0, 14}});
    // The count sums are 5, 13, 4 and 18; they would give uneven size factors, and the constant
    // feature would then vary after normalisation. Equal given totals make every factor 1 and keep
    // its variance at 0.
    const std::vector<double> equal_totals = {10, 10, 10, 10};
    const SSeqParams p = compute_sseq_params(m, std::nullopt, std::nullopt, equal_totals);
    ASSERT_EQ(p.used, (std::vector<bool>{false, true}));
    // Feature 1 has mean 6 and variance 33.5, so its dispersion is positive. Without this check
    // the equalities below could hold merely because everything is 0.
    ASSERT_GT(p.moment_dispersions[1], 0.0);
    EXPECT_EQ(p.zeta, p.moment_dispersions[1]);
    EXPECT_EQ(p.delta, 0.0);
    EXPECT_EQ(p.dispersions[1], p.moment_dispersions[1]);
}

TEST(ComputeSseqParams, ZeroTotalCellsAndMedians) {
    // A selected cell without counts gets size factor 0 and stays out of the
    // sums; an even number of cells takes the mean of the middle totals.
    const kompa::CountMatrix m = fixtures::by_features({{0, 2, 4, 6}, {0, 1, 1, 1}});
    // The expected factors 3 / 4, 5 / 4 and 7 / 4 are exact in binary, so they can be compared for
    // equality.
    const SSeqParams p = compute_sseq_params(m, std::nullopt, std::nullopt, std::nullopt);
    // Totals 0, 3, 5, 7: median 4.
    EXPECT_EQ(p.size_factors, (std::vector<double>{0.0, 0.75, 1.25, 1.75}));
    // Dividing by the first cell's factor 0 would turn the mean into NaN or infinity.
    EXPECT_TRUE(std::isfinite(p.means[0]));
}

// Each case breaks one rule of the input and names the message it must produce, so a check that
// fires for the wrong reason is noticed as well.
TEST(ComputeSseqParams, RejectsImpossibleInput) {
    const kompa::CountMatrix m = fixtures::by_features(kTable);
    const std::vector<std::size_t> unsorted = {3, 1};
    const std::vector<std::size_t> too_far = {1, 8};
    // An empty list is not the same as no list: it selects nothing and is rejected, while nullopt
    // selects all eight columns.
    const std::vector<std::size_t> none;
    const std::vector<double> three_totals = {1, 2, 3};
    const std::vector<double> negative = {1, 2, 3, -4, 5, 6, 7, 8};
    const std::vector<double> nan_total = {1, 2, 3, std::nan(""), 5, 6, 7, 8};
    // The cell totals are 0, 0, 1, 5, 0; sorted, the middle one is 0, and size factors cannot be
    // formed by dividing by it.
    const kompa::CountMatrix mostly_empty = fixtures::by_features({{0, 0, 0, 5, 0}, {0, 0, 1, 0, 0}});
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
        // Handed on to expect_error; set for the messages that begin with "assertion failed:".
        bool exact;
    };
    // NaN shares the message of the value below 0 because every comparison with NaN is false, so
    // the lower bound check already fails. The lambdas capture the inputs by reference, which is
    // fine as they run before this test returns.
    const Case cases[] = {
        {"zeta above 1", [&] { compute_sseq_params(m, 1.5, std::nullopt, std::nullopt); },
         "assertion failed: pct <= hundred", true},
        {"zeta below 0", [&] { compute_sseq_params(m, -0.1, std::nullopt, std::nullopt); },
         "assertion failed: zero <= pct", true},
        {"zeta NaN", [&] { compute_sseq_params(m, std::nan(""), std::nullopt, std::nullopt); },
         "assertion failed: zero <= pct", true},
        {"no cells", [&] { compute_sseq_params(m, std::nullopt, none, std::nullopt); },
         "assertion failed: !sorted_samples.is_empty()", true},
        {"unsorted cells", [&] { compute_sseq_params(m, std::nullopt, unsorted, std::nullopt); },
         "the cell list is not in ascending order (3 before 1)", false},
        {"cell out of range", [&] { compute_sseq_params(m, std::nullopt, too_far, std::nullopt); },
         "cell index 8 is not below the 8 cells", false},
        {"wrong number of totals", [&] { compute_sseq_params(m, std::nullopt, std::nullopt, three_totals); },
         "3 cell totals for 8 selected cells", false},
        {"negative total", [&] { compute_sseq_params(m, std::nullopt, std::nullopt, negative); },
         "the total of cell 3 is -4", false},
        {"NaN total", [&] { compute_sseq_params(m, std::nullopt, std::nullopt, nan_total); },
         "the total of cell 3 is nan", false},
        {"median total 0", [&] { compute_sseq_params(mostly_empty, std::nullopt, std::nullopt, std::nullopt); },
         "the median cell total is 0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<tessik::QueryError>(c.call, c.message, c.exact);
    }
}

// Groups of the comparison test: cells 0-2 against cells 2-7 (cell 2 in
// both).
const std::vector<std::size_t> kGroupA = {0, 1, 2};
const std::vector<std::size_t> kGroupB = {2, 3, 4, 5, 6, 7};

TEST(SseqDifferentialExpression, MatchesReference) {
    // Expected: the numpy transcription above, with the exact test summed
    // directly over negative-binomial split probabilities in python3-mpmath
    // and the adjustment by statsmodels multipletests(method="fdr_bh").
    const kompa::CountMatrix m = fixtures::by_features(kTable);
    const SSeqParams params = compute_sseq_params(m, std::nullopt, std::nullopt, std::nullopt);
    const DiffExpResult r = sseq_differential_expression(m, kGroupA, kGroupB, params);
    // Cell 2 belongs to both groups: the 20 counts of feature 5 in that cell appear in its sum for
    // A (20) and again in its sum for B (20 + 15 + 1 = 36).
    EXPECT_EQ(r.sums_a, (std::vector<std::uint64_t>{3, 14, 3, 0, 11, 20}));
    EXPECT_EQ(r.sums_b, (std::vector<std::uint64_t>{8, 19, 6, 0, 19, 36}));
    expect_near_all(r.p_values,
                    {0.811953085450869, 0.6392770792607866, 1.0, 1.0, 0.8471210430744006, 0.7753230329738852}, 1e-12);
    // With five tested features, the smallest tested p-value 0.639 is scaled by 5 / 1 and the
    // next, 0.775, by 5 / 2; these and the later ones reach at least 1 and are capped there. The
    // untested feature 3 keeps its raw value, which is 1 too.
    expect_near_all(r.adjusted_p_values, {1, 1, 1, 1, 1, 1}, 1e-12);
    // The pseudo-count is added to the count sums and to the summed size factors. Feature 0 gives
    // log2((4 / 4.923) / (9 / 7.769)) = -0.512. Feature 3 has no counts but still gets log2(7.769
    // / 4.923) = 0.658, because the groups differ in size.
    expect_near_all(r.log2_fold_changes,
                    {-0.5117135186905175, 0.24317398347295094, -0.1491434393058094, 0.6582114827517946,
                     -0.07875411141441147, -0.15892446009839478},
                    1e-13);
    // The group sizes are the summed size factors, 3.923 for A and 6.769 for B, so feature 0 has 3
    // / 3.923 = 0.765 in A.
    expect_near_all(
        r.normalized_means_a,
        {0.7647058823529411, 3.568627450980392, 0.7647058823529411, 0.0, 2.803921568627451, 5.098039215686274}, 1e-15);
    expect_near_all(
        r.normalized_means_b,
        {1.1818181818181819, 2.8068181818181817, 0.8863636363636364, 0.0, 2.8068181818181817, 5.318181818181818},
        1e-15);
    EXPECT_EQ(r.tested, params.used);
    EXPECT_EQ(r.means, params.means);
    EXPECT_EQ(r.dispersions, params.dispersions);

    // Stored by cells: the same bits.
    const kompa::CountMatrix cells = fixtures::by_cells(kTable);
    const DiffExpResult t = sseq_differential_expression(kompa::t(cells), kGroupA, kGroupB, params);
    EXPECT_EQ(t.sums_a, r.sums_a);
    EXPECT_EQ(t.sums_b, r.sums_b);
    EXPECT_EQ(t.p_values, r.p_values);
    EXPECT_EQ(t.adjusted_p_values, r.adjusted_p_values);
    EXPECT_EQ(t.log2_fold_changes, r.log2_fold_changes);
}

// With no cells in A its sums and size are 0, and a plain division would be 0 / 0. The normalised
// means must be 0 instead, and with no second group to differ from, each p-value must be 1.
TEST(SseqDifferentialExpression, EmptyGroupAndUntestedFeatures) {
    const kompa::CountMatrix m = fixtures::by_features(kTable);
    const SSeqParams params = compute_sseq_params(m, std::nullopt, std::nullopt, std::nullopt);
    const std::vector<std::size_t> empty;
    const DiffExpResult r = sseq_differential_expression(m, empty, kGroupB, params);
    // Added up in list order, because the fold changes below are compared for equality and a
    // different rounding of this sum could show up in them.
    double size_b = 0.0;
    for (std::size_t c : kGroupB) {
        size_b += params.size_factors[c];
    }
    for (std::size_t g = 0; g < 6; ++g) {
        SCOPED_TRACE(g);
        EXPECT_EQ(r.sums_a[g], 0u);
        EXPECT_EQ(r.normalized_means_a[g], 0.0);
        EXPECT_EQ(r.p_values[g], 1.0);
        // A contributes log2((0 + 1) / (0 + 1)) = 0, which leaves only the negated term of B.
        // Feature 3, without counts in B either, gets log2(7.769), about 2.96.
        EXPECT_EQ(r.log2_fold_changes[g], -std::log2(static_cast<double>(r.sums_b[g] + 1) / (size_b + 1.0)));
    }
    // The untested feature keeps its raw p-value as adjusted value.
    EXPECT_FALSE(r.tested[3]);
    EXPECT_EQ(r.adjusted_p_values[3], r.p_values[3]);
}

TEST(SseqDifferentialExpression, StronglyDifferentGroupsAreSignificant) {
    // 40 cells: feature 0 is high in the first half only, the other
    // features flat and large enough to keep the size factors even.
    testing_table table(9, std::vector<std::uint32_t>(40, 0));
    std::vector<std::size_t> a, b;
    for (std::size_t c = 0; c < 40; ++c) {
        table[0][c] = c < 20 ? 30 + static_cast<std::uint32_t>(c % 5) : static_cast<std::uint32_t>(c % 2);
        for (std::size_t g = 1; g < 9; ++g) {
            table[g][c] = 50 + static_cast<std::uint32_t>((c * g) % 7);
        }
        (c < 20 ? a : b).push_back(c);
    }
    const kompa::CountMatrix m = fixtures::by_features(table);
    const SSeqParams params = compute_sseq_params(m, std::nullopt, std::nullopt, std::nullopt);
    const DiffExpResult r = sseq_differential_expression(m, a, b, params);
    EXPECT_LT(r.adjusted_p_values[0], 1e-10);
    EXPECT_GT(r.adjusted_p_values[1], 0.05);
    // Feature 0 sums to 640 in A and 10 in B. A bound of 4 means 16-fold, which leaves ample room
    // for the pseudo-count and the slightly uneven group sizes.
    EXPECT_GT(r.log2_fold_changes[0], 4.0);
}

TEST(SseqDifferentialExpression, RejectsParametersAndCellsThatDoNotFit) {
    const kompa::CountMatrix m = fixtures::by_features(kTable);
    const SSeqParams params = compute_sseq_params(m, std::nullopt, std::nullopt, std::nullopt);
    // It has eight cells like the original table, so both groups are valid for it and only the
    // number of features can be the reason for the error.
    const kompa::CountMatrix other = fixtures::by_features({{1, 2, 3, 4, 5, 6, 7, 8}});
    const std::vector<std::size_t> unsorted = {2, 1};
    const std::vector<std::size_t> too_far = {9};
    testsupport::expect_error<tessik::QueryError>(
        [&] { sseq_differential_expression(other, kGroupA, kGroupB, params); },
        "the parameters describe 6 features, the matrix has 1");
    // The faulty list is passed once as A and once as B, so the checks of both arguments are
    // exercised.
    testsupport::expect_error<tessik::QueryError>([&] { sseq_differential_expression(m, unsorted, kGroupB, params); },
                                                  "not in ascending order");
    testsupport::expect_error<tessik::QueryError>([&] { sseq_differential_expression(m, kGroupA, too_far, params); },
                                                  "cell index 9 is not below");
}

TEST(SseqDifferentialExpression, HugeSumsStayExactAndAWorkerErrorSurfaces) {
    // Two cells of 4294967295 counts each: the sum needs 64 bits.
    const std::uint32_t big = 4294967295u;
    const kompa::CountMatrix m = fixtures::by_features({{big, big, 1000, 2000}, {3, 1, 4, 1}, {2, 7, 1, 8}});
    const std::vector<std::size_t> a = {0, 1};
    const std::vector<std::size_t> b = {2, 3};
    SSeqParams params = compute_sseq_params(m, std::nullopt, std::nullopt, std::nullopt);
    // The groups are passed in reverse: the small cells 2 and 3 are A here, and the two huge ones
    // are B.
    const DiffExpResult r = sseq_differential_expression(m, b, a, params);
    // Widening before the multiplication matters: in 32 bits the product would wrap to 4294967294,
    // while the right sum is 8589934590.
    EXPECT_EQ(r.sums_b[0], 2 * std::uint64_t{big});
    EXPECT_EQ(r.sums_a[0], 3000u);
    // Not tested, so the exact test is chosen for a total beyond its limit:
    // the error of the worker that meets it becomes this call's error.
    params.used[0] = false;
    // Feature 0 now has a total of 8589934590 + 3000 counts. The error has to arrive here as a
    // QueryError, although it is raised while the p-values run on the pool.
    testsupport::expect_error<tessik::QueryError>([&] { sseq_differential_expression(m, b, a, params); },
                                                  "exceeds the limit of the exact test");
}

TEST(SseqDifferentialExpression, TheCancelHookEndsTheComparison) {
    // One saturated count, not tested (so the exact test runs over its some
    // 4 * 10^9 splits): the hook is asked before each feature and inside the
    // test; the first exception it throws ends the call.
    const kompa::CountMatrix m = fixtures::by_features({{4294967295u, 0, 0, 0}, {3, 1, 4, 1}, {2, 7, 1, 8}});
    SSeqParams params = compute_sseq_params(m, std::nullopt, std::nullopt, std::nullopt);
    params.used[0] = false;
    struct Stop {};
    // Atomic because the hook may be called from several pool threads at once.
    std::atomic<int> calls{0};
    const tessik::CancelCheck cancel = [&] {
        // Throws from the 101st call onwards, so other workers that ask after the first exception
        // are stopped too.
        if (++calls > 100) {
            throw Stop{};
        }
    };
    const std::vector<std::size_t> a = {0, 1};
    const std::vector<std::size_t> b = {2, 3};
    // Stop has no base class, so catching it here shows that the hook's own exception type gets
    // through unchanged.
    EXPECT_THROW(sseq_differential_expression(m, a, b, params, cancel), Stop);
    // Three features account for only a few calls if the hook is asked once per feature, so
    // passing 100 proves that it is also asked within the long exact test.
    EXPECT_GT(calls.load(), 100);
}

} // namespace
