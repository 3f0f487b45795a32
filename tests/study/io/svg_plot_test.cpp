// The SVG writer's edge cases: what each kind of series draws, and that the points are the data.
#include "svg_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace study {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The points of every polyline, in order.
std::vector<std::string> points(const std::string& svg) {
    std::vector<std::string> found;
    const std::string key = "points=\"";
    for (std::size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
        const std::size_t from = at + key.size();
        found.push_back(svg.substr(from, svg.find('"', from) - from));
    }
    return found;
}

SvgLinePlot plot_of(std::vector<double> x, std::vector<double> y) {
    return SvgLinePlot{"t", "x", "y", {SvgSeries{"s", std::move(x), std::move(y)}}};
}

TEST(SvgPlot, PointsAreTheDataAsPrinted) {
    const std::string svg = svg_line_plot(plot_of({0.0, 1.5, 3.0}, {-2.0, 0.125, 1e-7}));
    EXPECT_EQ(points(svg), std::vector<std::string>{"0,-2 1.5,0.125 3,1e-07"});
    EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
}

TEST(SvgPlot, EdgeCases) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::vector<double> x;
        std::vector<double> y;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}},
        {"one point: a dot", {2.0}, {5.0}, {"2,5 2,5"}},
        {"constant", {0.0, 1.0, 2.0}, {4.0, 4.0, 4.0}, {"0,4 1,4 2,4"}},
        {"non-finite values break the line",
         {0.0, 1.0, 2.0, 3.0, 4.0, 5.0},
         {1.0, kNaN, 2.0, 3.0, kInf, 4.0},
         {"0,1 0,1", "2,2 3,3", "5,4 5,4"}},
        {"x shorter than y", {0.0, 1.0}, {1.0, 2.0, 3.0}, {"0,1 1,2"}},
        {"-0 printed as 0", {-0.0, 1.0}, {-0.0, 1.0}, {"0,0 1,1"}},
    };
    for (const Case& c : cases) {
        const std::string svg = svg_line_plot(plot_of(c.x, c.y));
        EXPECT_EQ(points(svg), c.lines) << c.what;
        EXPECT_EQ(svg.find("nan"), std::string::npos) << c.what;
        EXPECT_EQ(svg.find("inf"), std::string::npos) << c.what;
        // The legend names the series even when it draws nothing.
        EXPECT_NE(svg.find(">s</text>"), std::string::npos) << c.what;
    }
}

TEST(SvgPlot, ConstantSeriesGetsARangeAroundIt) {
    // The ticks of y run from 3.6 to 4.4 around the constant 4 (10% each side), and from -1 to 1
    // around 0; no division by a zero range.
    const std::string svg = svg_line_plot(plot_of({0.0, 1.0}, {4.0, 4.0}));
    EXPECT_NE(svg.find(">3.6</text>"), std::string::npos);
    EXPECT_NE(svg.find(">4.4</text>"), std::string::npos);
    const std::string zero = svg_line_plot(plot_of({0.0, 1.0}, {0.0, 0.0}));
    EXPECT_NE(zero.find(">-1</text>"), std::string::npos);
    EXPECT_NE(zero.find(">1</text>"), std::string::npos);
}

TEST(SvgPlot, TextIsEscaped) {
    SvgLinePlot p = plot_of({0.0}, {0.0});
    p.title = "a < b & \"c\"";
    const std::string svg = svg_line_plot(p);
    EXPECT_NE(svg.find("a &lt; b &amp; &quot;c&quot;"), std::string::npos);
    EXPECT_EQ(svg.find("a < b"), std::string::npos);
}

TEST(SvgPlot, HeatMapMergesRunsAndSkipsNonFiniteCells) {
    SvgHeatMap m;
    m.columns = 4;
    m.rows = 2;
    m.x_from = 0.0;
    m.x_to = 4.0;
    m.y_from = 0.0;
    m.y_to = 2.0;
    // Row 0: two kept, one lost, one blank; row 1: all half kept.
    m.cells = {1.0, 1.0, 0.0, std::nan(""), 0.5, 0.5, 0.5, 0.5};
    const std::string svg = svg_heat_map(m);
    EXPECT_NE(svg.find("<rect x=\"0\" y=\"0\" width=\"2\" height=\"1\" fill=\"#000000\"/>"),
              std::string::npos);
    EXPECT_NE(svg.find("<rect x=\"2\" y=\"0\" width=\"1\" height=\"1\" fill=\"#ffffff\"/>"),
              std::string::npos);
    EXPECT_NE(svg.find("<rect x=\"0\" y=\"1\" width=\"4\" height=\"1\" fill=\"#808080\"/>"),
              std::string::npos);
    EXPECT_EQ(count(svg, "height=\"1\" fill="), 3U);
    // Too few cells: the missing ones are blank.
    m.cells.resize(3);
    EXPECT_EQ(count(svg_heat_map(m), "height=\"1\" fill="), 2U);
}

}  // namespace
}  // namespace study
