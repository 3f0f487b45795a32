// A small SVG writer for the report's pictures: a line plot of series, and a heat map of cells,
// each with axes, ticks and a legend. The series and cells are drawn in data coordinates inside
// a group whose transform maps them onto the plot, so a polyline's points are the data, printed
// as %.6g: the same bytes on every machine, and a reader can check them against the numbers.
#pragma once

#include <string>
#include <vector>

namespace study {

struct SvgSeries {
    std::string name;
    std::vector<double> x;  // a point where x and y are both finite; others break the line
    std::vector<double> y;
};

struct SvgLinePlot {
    std::string title;
    std::string x_label;
    std::string y_label;
    std::vector<SvgSeries> series;
};

// The plot as a whole SVG document. An empty series is named in the legend and draws nothing; a
// single point draws a dot; a constant series gets a range around its value.
[[nodiscard]] std::string svg_line_plot(const SvgLinePlot& plot);

struct SvgHeatMap {
    std::string title;
    std::string x_label;
    std::string y_label;
    double x_from = 0.0;
    double x_to = 1.0;
    double y_from = 0.0;
    double y_to = 1.0;
    int columns = 0;
    int rows = 0;
    // rows x columns shares, row-major, row 0 at y_from: 0 white to 1 black; a non-finite cell
    // is left blank.
    std::vector<double> cells;
    std::string legend;  // what black means
};

[[nodiscard]] std::string svg_heat_map(const SvgHeatMap& map);

// A number as the pictures print it: %.6g, -0 as 0.
[[nodiscard]] std::string svg_number(double v);

}  // namespace study
