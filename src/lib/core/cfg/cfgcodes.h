// Event codes of the configuration engine. Every event is raised in the
// module kCfgElogModule (shared with the device domain's event log) through
// Elog::Error.
#pragma once

constexpr int kCfgElogModule = 13;

namespace cfgevent {

enum Code : int {
  LineTooLong = 3001,    // "ssi": "line too long", file name, line
  AttributeError = 3002, // "sssi": "Attribute not found" or "Not a number", attribute, file, line
  TypeMessage = 3003,    // "ssi": the type's own message, file name, line
  TokenError = 3004,     // "sssii": error text, token, file name, line, column from 1
  MissingEnd = 3005,     // "ssi": "missing CFG_END", file name, last line read
  NumberValue = 3006,    // "ssssi": about a number attribute's value token, attribute, the
                         // whole token (cut to 79 characters), file name, line:
                         //   warning "Trailing characters ignored": the number before them
                         //     was taken (the load goes on as without the event)
                         //   warning "Number rounded to 0": a real number too small for
                         //     a float was taken as 0
                         //   error "Number out of range": a number that does not fit its
                         //     type (a long's 32 bits, a float), from every number reader
                         //   error "Not a number": from the optional readers asked to
                         //     name it (GetLong/GetFloat(name, &v, Named))
                         // after an error the value is not taken, its tokens stay, and
                         // the line fails (at the attribute with "unknown token" unless
                         // the keyword fails it first)
};

}  // namespace cfgevent
