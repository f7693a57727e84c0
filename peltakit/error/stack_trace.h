#pragma once

#include <string>
#include <vector>

namespace peltakit {

/// The call stack at the moment of construction, kept as return addresses so
/// that taking it is cheap; turned into text only when it is written out.
class StackTrace {
public:
    /// Takes the stack of the calling thread, without this constructor's frame.
    StackTrace();

    /// One line per frame, innermost first, each "\t<symbol or address>\n".
    /// Names are demangled where the program exports them.
    std::string ToString() const;

private:
    std::vector<void*> my_frames;
};

/// Writes "<title>\n" followed by the stack, to standard error in one write.
void WriteStackTrace(const StackTrace& stack, const std::string& title);

} // namespace peltakit
