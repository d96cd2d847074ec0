// A model folder made for one test in a temporary directory, and the texts Velmora writes.
#ifndef VELMORA_TESTS_VELMORA_FIXTURE_H
#define VELMORA_TESTS_VELMORA_FIXTURE_H

#include <filesystem>
#include <map>
#include <string>

namespace velmora_test {

// Material files are opaque bytes to Velmora, so the test variants hold every byte value and
// every kind of line end: any text-mode translation on the way shows as a difference.
std::string material_bytes(const std::string &name);
inline const std::string OLD_ACTIVE = material_bytes("the active file before the switch");
inline const std::string WITHTEX = material_bytes("own design");
inline const std::string NOTEX = material_bytes("standard colours");

class ModelFolder {
  public:
    // With `complete`: the active file "Orbanex.mtl" and both variants in "Textures".
    explicit ModelFolder(bool complete = true);
    ~ModelFolder();
    ModelFolder(const ModelFolder &) = delete;
    ModelFolder &operator=(const ModelFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    void write(const std::string &relative, const std::string &bytes) const;
    std::string read(const std::string &relative) const;
    void remove(const std::string &relative) const;
    void make_folder(const std::string &relative) const;

    // Every entry below the folder: its relative path and its bytes, or "<folder>".
    std::map<std::string, std::string> snapshot() const;

  private:
    std::filesystem::path path_;
};

// What Velmora writes, spelled out here rather than taken from the program.
std::string banner();
inline const std::string INVALID_INPUT = "Invalid Input\r\n";
std::string not_found_line(const std::string &variant);

// Names a parameterised test after the `name` of its case.
struct CaseName {
    template <typename Param> std::string operator()(const Param &test) const { return test.param.name; }
};

} // namespace velmora_test

#endif
