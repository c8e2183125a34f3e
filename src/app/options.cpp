/*
 * Binds each option to a variable owned by the caller, parses the arguments into those variables
 * and renders the usage text. text and sw store raw pointers, so those variables must outlive
 * parse. parse walks the arguments from left to right and stops at the first one that is not an
 * option, or after "--". It returns the remainder in rest.
 */
#include "app/options.h"

#include "base/format.h"

namespace velmora::app {

using base::textf;

void OptionSet::text(const std::string& name, std::string* value, std::string help) {
    // The value held when the option is declared becomes the default that usage shows; declaring
    // the same name again replaces the earlier entry.
    options_[name] = Option{false, value, nullptr, std::move(help), *value};
}

void OptionSet::sw(const std::string& name, bool* value, std::string help) {
    // A switch records "true" or empty as its default, but usage never prints a default for a
    // switch.
    options_[name] = Option{true, nullptr, value, std::move(help), *value ? "true" : ""};
}

// Only these twelve spellings are accepted; "yes" or "" return false and leave *out unchanged.
static bool parseBool(const std::string& s, bool* out) {
    static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char* y : yes) {
        if (s == y) return *out = true, true;
    }
    for (const char* n : no) {
        if (s == n) return *out = false, true;
    }
    return false;
}

OptionSet::Parsed OptionSet::parse(const std::vector<std::string>& args) {
    Parsed p;
    size_t i = 0;
    auto error = [&](std::string msg) {
        p.outcome = Outcome::Error;
        p.message = std::move(msg);
        return p;
    };
    while (i < args.size()) {
        const std::string& arg = args[i];
        // A lone "-" or an argument that does not start with '-' ends the options and stays in
        // rest.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string name = arg.substr(dashes);
        // Rejects forms such as "---x" and "-=v".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return error(textf("sintaxis de opción incorrecta: %s", arg));
        }
        ++i;
        bool hasValue = false;
        std::string value;
        // Splits at the first '=': "-code=a=b" gives the name "code" and the value "a=b".
        if (size_t eq = name.find('='); eq != std::string::npos) {
            hasValue = true;
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        auto it = options_.find(name);
        if (it == options_.end()) {
            // Help is checked only after the lookup, so a declared option named h or help takes
            // its place.
            if (name == "h" || name == "help") {
                p.outcome = Outcome::Help;
                return p;
            }
            return error(textf("opción no definida: -%s", name));
        }
        Option& opt = it->second;
        if (opt.isSwitch) {
            if (hasValue) {
                bool b = false;
                // "-version=false" sets false, while "-version=yes" is an error.
                if (!parseBool(value, &b)) {
                    return error(textf("valor %q no válido para la opción -%s: se esperaba true o false",
                                       value, name));
                }
                *opt.sw = b;
            } else {
                *opt.sw = true;
            }
            continue;
        }
        if (!hasValue) {
            // Without "=", the next argument is taken as it stands, even one starting with '-':
            // "-code -version" sets code to "-version".
            if (i >= args.size()) return error(textf("la opción necesita un valor: -%s", name));
            value = args[i++];
        }
        *opt.text = value;
    }
    // i now indexes the first argument that was not consumed.
    p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return p;
}

std::string OptionSet::usage() const {
    std::string out = textf("Uso de %s:\n", program_);
    for (const auto& [name, opt] : options_) {
        out += "  -" + name;
        if (!opt.isSwitch) out += " texto";
        out += "\n    \t" + opt.help;
        // The default is printed only for text options whose default is not empty, and it is
        // quoted.
        if (!opt.isSwitch && !opt.defaultText.empty()) out += textf(" (por omisión %q)", opt.defaultText);
        out += "\n";
    }
    return out;
}

}  // namespace velmora::app
