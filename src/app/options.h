// Command-line options with the common syntax: one or two leading dashes, a value
// after "=" or as the next argument, switches alone or with "=true"/"=false";
// parsing stops at the first argument that is not an option.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velmora::app {

class OptionSet {
public:
    explicit OptionSet(std::string program) : program_(std::move(program)) {}

    // Declares an option; the value pointed to holds the default and receives the result.
    void text(const std::string& name, std::string* value, std::string help);
    void sw(const std::string& name, bool* value, std::string help);

    enum class Outcome { Ok, Help, Error };
    struct Parsed {
        Outcome outcome = Outcome::Ok;
        std::string message;  // the parser's complaint, for Outcome::Error
        std::vector<std::string> rest;  // arguments after the options
    };
    Parsed parse(const std::vector<std::string>& args);

    // Every option with its help text, in name order.
    std::string usage() const;

private:
    struct Option {
        bool isSwitch;
        std::string* text;
        bool* sw;
        std::string help;
        std::string defaultText;
    };
    std::string program_;
    std::map<std::string, Option> options_;
};

}  // namespace velmora::app
