/*
 * Builds each picture as one growing string of SVG text. Both plot functions follow the same path:
 * fix the ranges of the two axes, let Document write the header, title and axes in pixels, open
 * the data group, append shapes in data coordinates, close the group, then add the legend and the
 * closing tag. The ranges passed to the axes and to the data group must be the same, or the tick
 * labels would not match the shapes.
 */
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace study {

namespace {

// The picture's frame, in pixels: the plot area and the legend to its right.
constexpr double kWidth = 680.0;
constexpr double kHeight = 400.0;
constexpr double kLeft = 80.0;
constexpr double kRight = 480.0;
constexpr double kTop = 40.0;
constexpr double kBottom = 340.0;
// Intervals, not ticks: the loop in axes runs from 0 to kTicks inclusive, so each axis gets six
// ticks.
constexpr int kTicks = 5;
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                    "#ff7f0e", "#8c564b", "#e377c2", "#7f7f7f"};

// One pass over the input, so the ampersand of an inserted entity is never escaped again. Other
// bytes, multi-byte UTF-8 included, pass through unchanged.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A pixel coordinate, two decimals.
std::string px(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// The default ends serve as the axis when there is no finite value. begin_data divides by hi - lo,
// so the ends have to differ.
struct Range {
    double lo = 0.0;
    double hi = 1.0;
};

// The range of the finite values, widened where it is a single value.
Range range_of(const std::vector<double>& values) {
    bool any = false;
    Range r;
    for (const double v : values) {
        if (!std::isfinite(v)) {
            continue;
        }
        // The first finite value replaces the default ends; otherwise 5 and 7 would give 0 to 7
        // instead of 5 to 7.
        r.lo = any ? std::min(r.lo, v) : v;
        r.hi = any ? std::max(r.hi, v) : v;
        any = true;
    }
    if (!any) {
        return {};
    }
    if (!(r.hi > r.lo)) {
        // A tenth of the magnitude on each side: 5 gives 4.5 to 5.5, and -20 gives -22 to -18
        // because fabs keeps the pad positive. Zero has no magnitude to scale, so it gets -1 to 1.
        const double pad = r.lo != 0.0 ? std::fabs(r.lo) * 0.1 : 1.0;
        r = {r.lo - pad, r.hi + pad};
    }
    return r;
}

// Text and legends belong outside begin_data and end_data, since the group's transform would scale
// and flip them. finish() appends the closing tag to a copy and leaves out_ as it was.
class Document {
public:
    explicit Document(const std::string& title)
        : out_(
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "
              "xmlns=\"http://www.w3.org/2000/svg\" "
              "width=\"" +
              px(kWidth) + "\" height=\"" + px(kHeight) + "\" viewBox=\"0 0 " + px(kWidth) + " " +
              px(kHeight) + "\" font-family=\"sans-serif\" font-size=\"12\">\n") {
        out_ += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
        text(kWidth / 2.0, 20.0, title, "middle", 14);
    }

    void text(double x, double y, const std::string& s, const char* anchor, int size = 12) {
        out_ += "<text x=\"" + px(x) + "\" y=\"" + px(y) + "\" text-anchor=\"" + anchor +
                "\" font-size=\"" + std::to_string(size) + "\">" + escaped(s) + "</text>\n";
    }

    // The frame, each axis's ticks and labels for the ranges.
    void axes(const Range& x, const Range& y, const std::string& x_label,
              const std::string& y_label) {
        out_ += "<rect x=\"" + px(kLeft) + "\" y=\"" + px(kTop) + "\" width=\"" +
                px(kRight - kLeft) + "\" height=\"" + px(kBottom - kTop) +
                "\" fill=\"none\" stroke=\"black\"/>\n";
        for (int i = 0; i <= kTicks; ++i) {
            const double f = static_cast<double>(i) / kTicks;
            const double tx = kLeft + f * (kRight - kLeft);
            // SVG's y grows downwards, so larger values are subtracted from the bottom edge. With
            // y from 0 to 10, tick 1 is labelled 2 and sits at 340 - 0.2 * 300 = 280.
            const double ty = kBottom - f * (kBottom - kTop);
            out_ += "<line x1=\"" + px(tx) + "\" y1=\"" + px(kBottom) + "\" x2=\"" + px(tx) +
                    "\" y2=\"" + px(kBottom + 5.0) + "\" stroke=\"black\"/>\n";
            text(tx, kBottom + 18.0, svg_number(x.lo + f * (x.hi - x.lo)), "middle");
            out_ += "<line x1=\"" + px(kLeft - 5.0) + "\" y1=\"" + px(ty) + "\" x2=\"" + px(kLeft) +
                    "\" y2=\"" + px(ty) + "\" stroke=\"black\"/>\n";
            text(kLeft - 8.0, ty + 4.0, svg_number(y.lo + f * (y.hi - y.lo)), "end");
        }
        text((kLeft + kRight) / 2.0, kBottom + 40.0, x_label, "middle");
        // Written out here because text() takes no transform. The rotation is about the label's
        // own anchor, (20, 190), so it turns in place.
        out_ += "<text x=\"20.00\" y=\"" + px((kTop + kBottom) / 2.0) +
                "\" text-anchor=\"middle\" transform=\"rotate(-90 20.00 " +
                px((kTop + kBottom) / 2.0) + ")\">" + escaped(y_label) + "</text>\n";
    }

    // Opens the group that maps data coordinates in the ranges onto the plot area.
    void begin_data(const Range& x, const Range& y) {
        const double sx = (kRight - kLeft) / (x.hi - x.lo);
        const double sy = (kBottom - kTop) / (y.hi - y.lo);
        // A %.9g number takes at most 16 characters, so four of them and the fixed text fit well
        // within the buffer.
        char matrix[200];
        // The y scale is negative to turn the data upright. For x from 0 to 10 and y from 0 to 2
        // this is matrix(40 0 0 -150 80 340), which takes the point (5, 1) to pixel (280, 190).
        std::snprintf(matrix, sizeof matrix, "matrix(%.9g 0 0 %.9g %.9g %.9g)", sx, -sy,
                      kLeft - x.lo * sx, kBottom + y.lo * sy);
        out_ += std::string("<g class=\"data\" transform=\"") + matrix + "\">\n";
    }
    void end_data() { out_ += "</g>\n"; }

    // One legend entry, the i-th, in `colour`.
    void legend(std::size_t i, const std::string& name, const char* colour) {
        const double y = kTop + 10.0 + 20.0 * static_cast<double>(i);
        out_ += "<rect x=\"" + px(kRight + 15.0) + "\" y=\"" + px(y - 8.0) +
                "\" width=\"16.00\" height=\"10.00\" fill=\"" + colour + "\"/>\n";
        text(kRight + 38.0, y + 1.0, name, "start");
    }

    // Lets the plot functions append shapes in place; text added this way is not escaped.
    std::string& raw() { return out_; }
    std::string finish() { return out_ + "</svg>\n"; }

private:
    std::string out_;
};

}  // namespace

std::string svg_number(double v) {
    if (v == 0.0) {
        return "0";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

std::string svg_line_plot(const SvgLinePlot& plot) {
    std::vector<double> xs;
    std::vector<double> ys;
    for (const SvgSeries& s : plot.series) {
        // The shorter vector sets the count, and a pair enters the ranges only when it will be
        // drawn, so a y whose x is NaN does not stretch the axis.
        for (std::size_t i = 0; i < std::min(s.x.size(), s.y.size()); ++i) {
            if (std::isfinite(s.x[i]) && std::isfinite(s.y[i])) {
                xs.push_back(s.x[i]);
                ys.push_back(s.y[i]);
            }
        }
    }
    const Range x = range_of(xs);
    const Range y = range_of(ys);
    Document doc(plot.title);
    doc.axes(x, y, plot.x_label, plot.y_label);
    doc.begin_data(x, y);
    constexpr std::size_t colours = sizeof kColours / sizeof kColours[0];
    for (std::size_t k = 0; k < plot.series.size(); ++k) {
        const SvgSeries& s = plot.series[k];
        // Each run of finite points is a polyline of its own; a run of one point a dot.
        std::vector<std::string> run;
        // Writes the collected run, if any, and empties it for the next. Points 1, 2, NaN, 4 give
        // a polyline through 1 and 2, then a dot at 4.
        const auto flush = [&] {
            if (run.size() == 1) {
                // Repeating the point makes a zero-length line, which the round caps turn into a
                // dot.
                run.push_back(run.front());
            }
            if (!run.empty()) {
                std::string& out = doc.raw();
                out += std::string("<polyline fill=\"none\" stroke=\"") + kColours[k % colours] +
                       "\" stroke-width=\"2\" stroke-linecap=\"round\" "
                       "vector-effect=\"non-scaling-stroke\" points=\"";
                for (std::size_t i = 0; i < run.size(); ++i) {
                    out += (i == 0 ? "" : " ") + run[i];
                }
                out += "\"/>\n";
            }
            run.clear();
        };
        for (std::size_t i = 0; i < std::min(s.x.size(), s.y.size()); ++i) {
            if (std::isfinite(s.x[i]) && std::isfinite(s.y[i])) {
                run.push_back(svg_number(s.x[i]) + "," + svg_number(s.y[i]));
            } else {
                flush();
            }
        }
        // No gap follows the last run, so it has to be written here.
        flush();
    }
    doc.end_data();
    for (std::size_t k = 0; k < plot.series.size(); ++k) {
        // The same modulo as for the lines keeps each swatch in its line's colour; the ninth
        // series reuses the first.
        doc.legend(k, plot.series[k].name, kColours[k % colours]);
    }
    return doc.finish();
}

std::string svg_heat_map(const SvgHeatMap& map) {
    const Range x{map.x_from, map.x_to};
    const Range y{map.y_from, map.y_to};
    Document doc(map.title);
    doc.axes(x, y, map.x_label, map.y_label);
    doc.begin_data(x, y);
    // With no columns or rows the divisor becomes 1, and the loops below then draw no cells.
    const double dx = (map.x_to - map.x_from) / std::max(map.columns, 1);
    const double dy = (map.y_to - map.y_from) / std::max(map.rows, 1);
    // Share 0 gives #ffffff, 1 gives #000000, and 0.25 gives 191.25, rounded to 191, #bfbfbf.
    // Shares outside 0 to 1 are clamped; callers must pass a finite one, as lround needs.
    const auto grey = [](double share) {
        const int level =
            static_cast<int>(std::lround(255.0 * (1.0 - std::clamp(share, 0.0, 1.0))));
        char colour[8];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", level, level, level);
        return std::string(colour);
    };
    const auto at = [&](int i, int j) {
        const std::size_t k = static_cast<std::size_t>(i) * static_cast<std::size_t>(map.columns) +
                              static_cast<std::size_t>(j);
        // An index past the end of cells reads as NaN, so a short vector leaves blanks.
        return k < map.cells.size() ? map.cells[k] : NAN;
    };
    // A row's run of cells of one colour is one rectangle.
    for (int i = 0; i < map.rows; ++i) {
        for (int j = 0; j < map.columns;) {
            const double v = at(i, j);
            int end = j + 1;
            // Compares the shares, not the greys, so neighbours that merely round to one grey stay
            // separate. A non-finite cell stops the loop at once and is skipped alone.
            while (end < map.columns && std::isfinite(v) && at(i, end) == v) {
                ++end;
            }
            if (std::isfinite(v)) {
                // Inside the flipped group a rectangle's height extends up the screen from its y,
                // so with y_from below y_to, row 0 lies at the bottom.
                doc.raw() += "<rect x=\"" + svg_number(map.x_from + j * dx) + "\" y=\"" +
                             svg_number(map.y_from + i * dy) + "\" width=\"" +
                             svg_number((end - j) * dx) + "\" height=\"" + svg_number(dy) +
                             "\" fill=\"" + grey(v) + "\"/>\n";
            }
            j = end;
        }
    }
    doc.end_data();
    doc.legend(0, map.legend, "#000000");
    return doc.finish();
}

}  // namespace study
