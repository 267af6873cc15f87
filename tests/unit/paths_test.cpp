// File name composition: the split of FILE, the two composed paths, the field limits and the
// full-path limit with their overrun reports.
#include "quon/frontend/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Error-line texts of one context, line end removed.
class Paths : public ::testing::Test {
  protected:
    quon::Context ctx;
    std::vector<std::string> lines;
    void SetUp() override {
        ctx.sinks.err = [this](std::string_view body) {
            std::string text(body.substr(7)); // after "ERROR: "
            if (!text.empty() && text.back() == '\n') text.pop_back();
            lines.push_back(text);
        };
    }
    quon::PathParts pathsplit(const std::string& path) { return quon::split_path(ctx, path); }
    std::string PathMerge(const std::string& drive, const std::string& dir, const std::string& base,
                          const std::string& ext, char separator = '\\') {
        return quon::merge_path(ctx, drive, dir, base, ext, separator);
    }
    // The driver's two paths: the extension found or ".qprj", and ".qsim".
    std::string project_path(const quon::PathParts& p) {
        return PathMerge(p.drive, p.dir, p.base, p.ext.empty() ? ".qprj" : p.ext, p.separator);
    }
    std::string results_path(const quon::PathParts& p) {
        return PathMerge(p.drive, p.dir, p.base, ".qsim", p.separator);
    }
};

TEST_F(Paths, SplitAndCompose) {
    const struct {
        const char* file;
        const char *drive, *dir, *base, *ext;
        const char *project, *results;
        char separator;
    } cases[] = {
        {"case1", "", "", "case1", "", "case1.qprj", "case1.qsim", '\\'},
        {"data/run.b/case", "", "data/run.b/", "case", "", "data/run.b/case.qprj",
         "data/run.b/case.qsim", '/'},
        {"case.old.qprj", "", "", "case.old", ".qprj", "case.old.qprj", "case.old.qsim", '\\'},
        {"case.", "", "", "case", ".", "case.", "case.qsim", '\\'},
        {".qprj", "", "", "", ".qprj", ".qprj", ".qsim", '\\'},
        {"C:case", "C:", "", "case", "", "C:case.qprj", "C:case.qsim", '\\'},
        {"a/b\\c.qprj", "", "a/", "b\\c", ".qprj", "a/b\\c.qprj", "a/b\\c.qsim", '/'},
        {"dir\\", "", "dir\\", "", "", "dir\\.qprj", "dir\\.qsim", '\\'},
        {"C:\\runs\\x.y\\r1", "C:", "\\runs\\x.y\\", "r1", "", "C:\\runs\\x.y\\r1.qprj",
         "C:\\runs\\x.y\\r1.qsim", '\\'},
    };
    for (const auto& c : cases) {
        // '\\' when the path has no separator, else the first one found
        const quon::PathParts p = pathsplit(c.file);
        EXPECT_EQ(p.drive, c.drive) << c.file;
        EXPECT_EQ(p.dir, c.dir) << c.file;
        EXPECT_EQ(p.base, c.base) << c.file;
        EXPECT_EQ(p.ext, c.ext) << c.file;
        EXPECT_EQ(p.separator, c.separator) << c.file;
        EXPECT_EQ(project_path(p), c.project) << c.file;
        EXPECT_EQ(results_path(p), c.results) << c.file;
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(Paths, FieldLimitsOf255) {
    const std::string dir255 = std::string(254, 'd') + "/";
    quon::PathParts p = pathsplit(dir255 + "c");
    EXPECT_EQ(p.dir, dir255);
    EXPECT_TRUE(lines.empty()) << "255 characters fit";

    const std::string dir256 = std::string(255, 'd') + "/";
    p = pathsplit(dir256 + "c");
    EXPECT_EQ(p.dir, std::string(255, 'd')) << "cut to 255, its separator lost";
    EXPECT_EQ(lines, std::vector<std::string>{"pathsplit: file path overrun"});
    lines.clear();
    // The cut directory gets the separator back; the whole is then too long and cut at 259.
    const std::string merged = PathMerge(p.drive, p.dir, "c", ".qprj", p.separator);
    EXPECT_EQ(merged, std::string(255, 'd') + "/c.q");
    EXPECT_EQ(lines, std::vector<std::string>{"PathMerge: fullpath overrun"});
    lines.clear();

    p = pathsplit(std::string(255, 'b') + "." + std::string(254, 'e'));
    EXPECT_EQ(p.base.size(), 255u);
    EXPECT_EQ(p.ext.size(), 255u);
    EXPECT_TRUE(lines.empty());

    p = pathsplit(std::string(300, 'b') + "." + std::string(299, 'e'));
    EXPECT_EQ(p.base, std::string(255, 'b'));
    EXPECT_EQ(p.ext, "." + std::string(254, 'e'));
    EXPECT_EQ(lines, (std::vector<std::string>{"pathsplit: file name overrun",
                                               "pathsplit: file extension overrun"}));
}

TEST_F(Paths, ThreeOverrunsInFieldOrder) {
    const quon::PathParts p = pathsplit(std::string(300, 'd') + "/" + std::string(300, 'b') + "." +
                                        std::string(300, 'e'));
    EXPECT_EQ(p.dir.size(), 255u);
    EXPECT_EQ(p.base.size(), 255u);
    EXPECT_EQ(p.ext.size(), 255u);
    EXPECT_EQ(lines, (std::vector<std::string>{"pathsplit: file path overrun",
                                               "pathsplit: file name overrun",
                                               "pathsplit: file extension overrun"}));
}

TEST_F(Paths, FullPathLimitOf259) {
    const std::string dir = std::string(200, 'd') + "\\";
    const std::string base54(54, 'b'); // 201 + 54 + ".qprj" = 260
    EXPECT_EQ(PathMerge("", dir, base54.substr(0, 53), ".qprj"),
              dir + base54.substr(0, 53) + ".qprj");
    EXPECT_TRUE(lines.empty()) << "259 characters fit";

    EXPECT_EQ(PathMerge("", dir, base54, ".qprj"), dir + base54 + ".qpr");
    EXPECT_EQ(lines, std::vector<std::string>{"PathMerge: fullpath overrun"});
}

TEST_F(Paths, MergeAddsTheDotAndSkipsEmptyParts) {
    EXPECT_EQ(PathMerge("C:", "", "", "qsim"), "C:.qsim");
    EXPECT_EQ(PathMerge("", "", "case", ""), "case");
    EXPECT_EQ(PathMerge("", "runs", "case", ".qsim", '/'), "runs/case.qsim");
    EXPECT_EQ(PathMerge("", "runs/", "case", ".qsim", '/'), "runs/case.qsim");
    EXPECT_EQ(PathMerge("", "runs", "case", ".qsim"), "runs\\case.qsim");
}

TEST_F(Paths, AnyLengthOfFile) {
    const std::string file(5000, 'f');
    const quon::PathParts p = pathsplit(file);
    EXPECT_EQ(p.base, std::string(255, 'f'));
    EXPECT_EQ(project_path(p), std::string(255, 'f') + ".qpr");
    EXPECT_EQ(results_path(p), std::string(255, 'f') + ".qsi");
    EXPECT_EQ(lines, (std::vector<std::string>{"pathsplit: file name overrun",
                                               "PathMerge: fullpath overrun",
                                               "PathMerge: fullpath overrun"}));
}

} // namespace
