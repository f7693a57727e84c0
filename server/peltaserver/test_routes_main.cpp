// peltaserver with extra routes under "/test/" that exercise the error layer,
// request bodies, slow requests and descriptor flags from the outside. Built
// for the integration tests only; never installed.
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/util/sys/io_error.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/message_errors.h"
#include "server/api/errors/server_error.h"
#include "server/api/utils/form_decoder.h"
#include "server/logging/log.h"
#include "server/peltaserver/run_web_server.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

namespace api = server::api;
using api::common::Request;
using api::common::ResponseWriter;

// Parameters of "/test/error". Fields ties each parameter name to a member, and ParseRequest uses
// that list to fill the form; the list is a static, so it is built once and shared by later
// requests.
struct ErrorForm {
    std::int64_t kind = 0;
    std::string cause;
    static const api::utils::FormFields<ErrorForm>& Fields() {
        static const api::utils::FormFields<ErrorForm> fields{
            api::utils::Field("kind", &ErrorForm::kind),
            api::utils::Field("cause", &ErrorForm::cause),
        };
        return fields;
    }
};

// Shared by "/test/echo" and "/test/sleep", which reads only ms. Path is declared with
// FormParam::Path, unlike the two plain fields, so echoing it shows what the decoder makes of a
// path parameter.
struct EchoForm {
    std::string Path;
    std::string text;
    std::int64_t ms = 0;
    static const api::utils::FormFields<EchoForm>& Fields() {
        static const api::utils::FormFields<EchoForm> fields{
            api::utils::Field("Path", &EchoForm::Path, api::utils::FormParam::Path),
            api::utils::Field("text", &EchoForm::text),
            api::utils::Field("ms", &EchoForm::ms),
        };
        return fields;
    }
};

// Runs as the extra_routes hook. The handlers outlive this call, so those that answer with a body
// capture the shared renderer pointer by value; a capture by reference would dangle.
void AddTestRoutes(api::Router& router) {
    const auto renderer = std::make_shared<const api::common::Renderer>();
    router.Handle({"GET"}, "/test/error", [](ResponseWriter&, const Request& r) {
        ErrorForm form;
        api::utils::ParseRequest(r, form);
        // The caller picks the error by number: kind becomes the error type and cause its text.
        throw api::errors::ServerError(static_cast<api::errors::ServerErrorType>(form.kind), form.cause);
    });
    // This route and the next three throw one fixed error each and need no parameters.
    // "/test/plain" throws a bare std::runtime_error, which shows what happens to an exception
    // that isn't one of the project's own types.
    router.Handle({"GET"}, "/test/busy", [](ResponseWriter&, const Request&) {
        throw api::errors::MultipleDiffExpRequestsError("another computation runs");
    });
    router.Handle({"GET"}, "/test/old", [](ResponseWriter&, const Request&) {
        throw peltakit::peltaio::OldFileVersionError("1.0.0", "2.0.0");
    });
    router.Handle({"GET"}, "/test/sequence",
                  [](ResponseWriter&, const Request&) { throw peltakit::peltaio::FileSequenceError(7); });
    router.Handle({"GET"}, "/test/plain",
                  [](ResponseWriter&, const Request&) { throw std::runtime_error("plain failure"); });
    // Throws after the 200 status and an unfinished JSON body have been written, so the error
    // layer has to deal with a response that has already begun.
    router.Handle({"GET"}, "/test/partial", [](ResponseWriter& w, const Request&) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        w.Write("{\"rows\":[1,2,");
        throw api::errors::LocationFormatError("bad range");
    });
    // Returns sizes instead of contents, so a large input gets a short answer: a body of 5 bytes
    // gives "body_size" 5.
    router.Handle({"GET", "POST", "DELETE"}, "/test/echo", [renderer](ResponseWriter& w, const Request& r) {
        EchoForm form;
        api::utils::ParseRequest(r, form);
        renderer->JSON(w, 200,
                       nlohmann::ordered_json{{"Path", form.Path},
                                              {"text_size", form.text.size()},
                                              {"body_size", r.body.size()},
                                              {"method", r.method}});
    });
    router.Handle({"GET"}, "/test/sleep", [renderer](ResponseWriter& w, const Request& r) {
        EchoForm form;
        api::utils::ParseRequest(r, form);
        // Holds the request open for ms milliseconds. With the 2 second shutdown deadline set in
        // main, 500 can finish during shutdown while 5000 outlasts the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(form.ms));
        server::logging::Print("sleep done");
        renderer->Text(w, 200, "slept");
    });
    // Descriptors above standard error that a child process would inherit.
    router.Handle({"GET"}, "/test/inheritable_fds", [renderer](ResponseWriter& w, const Request&) {
        // Made an array explicitly, so that finding no descriptor gives [] and not null.
        nlohmann::json open = nlohmann::json::array();
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) {
            throw peltakit::util::sys::IoError("list", "/proc/self/fd", errno);
        }
        while (dirent* entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            // Skips "." and "..", the three standard streams, and the descriptor that this listing
            // itself has open.
            if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(dir)) {
                continue;
            }
            // A descriptor closed by another thread since it was listed makes fcntl return -1 and
            // is left out.
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
                open.push_back(fd);
            }
        }
        ::closedir(dir);
        renderer->JSON(w, 200, open);
    });
}

} // namespace

// Starts from the real hooks and replaces some of them, so the other stores and the dataset reader
// stay as in the server.
int main(int argc, char** argv) {
    server::peltaserver::StartupHooks hooks = server::peltaserver::DefaultStartupHooks();
    hooks.extra_routes = AddTestRoutes;
    hooks.shutdown_deadline = std::chrono::seconds(2);
    // Overwrites the SQLite hook: nothing is created or deleted, and the two log lines let a test
    // see the folder chosen and that clearing came after the server's shutdown.
    hooks.create_working_copy_store = [](const std::string& folder) -> std::function<void()> {
        server::logging::Print("working copies in " + folder);
        return [] { server::logging::Print("working copies cleared"); };
    };
    return server::peltaserver::Main(argc, argv, hooks);
}
