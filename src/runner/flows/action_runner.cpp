#include "runner/flows/action_runner.h"

#include <pthread.h>
#include <signal.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "actions/cmd_execute.h"
#include "core/logger.h"
#include "runner/flows/console_io.h"
#include "runner/flows/termination_signals.h"

namespace quon {
namespace {

// Threads that run the runtime beside the caller; the action occupies one of
// them while it runs, the others serve the timer and the signal.
constexpr int kWorkerThreads = 2;

[[noreturn]] void runtime_failed() {
    debug("Failed building the Runtime");
    std::fputs("Failed building the Runtime\n", stderr);
    std::exit(EXIT_FAILURE);
}

// execute_action never throws by contract; should it end abnormally all the
// same, the flow still gets a failed result pair back.
ActionResult run_action(const std::string& name, const std::string& folder, InvokerContext context,
                        bool force) {
    try {
        return execute_action(name, folder, std::move(context), force);
    } catch (const std::exception& e) {
        debug(std::string("execute() - Action ended abnormally: ") + e.what());
    } catch (...) {
        debug("execute() - Action ended abnormally");
    }
    return ActionResult{rc::Failure, {}};
}

// The runtime of one action: an io_context served by a few worker threads and
// by the caller until its work runs out. The workers are started before any
// work is posted, so a runtime that cannot be built has not begun the action.
class Runtime {
  public:
    asio::io_context io;

    Runtime() : guard_(asio::make_work_guard(io)) {
        // The workers leave the signals that end the run, and the terminal's
        // SIGTTOU, to the caller's thread: a run told to end takes its ending
        // signal before any stop its output from the background brings, in the
        // one thread whose handler then has that stop ignored.
        sigset_t callers_only, before;
        sigemptyset(&callers_only);
        for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTTOU})
            sigaddset(&callers_only, sig);
        ::pthread_sigmask(SIG_BLOCK, &callers_only, &before);
        try {
            for (int i = 0; i < kWorkerThreads; ++i) workers_.emplace_back([this] { io.run(); });
        } catch (const std::system_error&) {
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            stop();
            runtime_failed();
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ~Runtime() { stop(); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Blocks until every posted task and handler has finished.
    void run() {
        guard_.reset();
        io.run();
        join();
    }

  private:
    void stop() {
        guard_.reset();
        io.stop();
        join();
    }
    void join() {
        for (auto& t : workers_)
            if (t.joinable()) t.join();
    }

    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

// Restores the installers' SIGINT setting when the action is over. The
// action's installers stay in the run's job meanwhile: the terminal's keys
// reach the run and its installer alike, as for any command a shell starts.
class InstallerSigintIgnored {
  public:
    InstallerSigintIgnored() : previous_(installer_sigint_ignored()) {
        set_installer_sigint_ignored(true);
        set_installer_in_run_job(true);
    }
    ~InstallerSigintIgnored() {
        set_installer_sigint_ignored(previous_);
        set_installer_in_run_job(false);
    }
    InstallerSigintIgnored(const InstallerSigintIgnored&) = delete;
    InstallerSigintIgnored& operator=(const InstallerSigintIgnored&) = delete;

  private:
    bool previous_;
};

}  // namespace

ActionResult execute(const std::string& context_name, const std::string& extraction_dir,
                     const InvokerContext& context, bool force) {
    Runtime runtime;
    auto strand = asio::make_strand(runtime.io);
    asio::steady_timer timer(strand);
    // Ctrl-C (and Ctrl-\) while the action runs is held back: the action goes
    // on to its end, and then the signal ends the run, said on the console.
    KeyboardSignalsConsumed keyboard_signals_consumed;

    debug("execute() - Begin ");
    InvokerContext copy = context;
    std::string action_name = context_name;
    if (context_name == "Inventory") {
        debug("execute() - Context type is inventory ");
    } else if (context_name == "UnInstall") {
        debug("execute() - Context type is uninstall ");
    } else if (context_name == "PreInstall") {
        debug("execute() - Context type is PreInstall ");
    } else if (context_name == "PostInstall") {
        debug("execute() - Context type is PostInstall ");
    } else {
        debug("execute() - Context type is execution ");
        action_name = "Execution";
    }

    InstallerSigintIgnored installers_ignore_sigint;
    ActionResult result;
    std::atomic<bool> done{false};

    asio::post(runtime.io, [&] {
        result = run_action(action_name, extraction_dir, std::move(copy), force);
        done.store(true);
        // Wake the progress loop now rather than at its next second.
        asio::post(strand, [&] { timer.cancel(); });
    });

    std::function<void()> tick = [&] {
        std::fflush(stdout);
        if (done.load()) {
            debug("execute() - Action completed");
            print(".\n");
            return;
        }
        print(".");
        timer.expires_after(std::chrono::seconds(1));
        timer.async_wait([&](const std::error_code&) { tick(); });
    };
    asio::post(strand, tick);

    runtime.run();
    debug("execute() - End ");
    return result;
}

ActionResult execute_silent(const std::string& context_name, const std::string& extraction_dir,
                            bool force, const InvokerContext& context) {
    debug("execute_silent() - Begin ");
    Runtime runtime;
    ActionResult result;
    asio::post(runtime.io,
               [&] { result = run_action(context_name, extraction_dir, context, force); });
    runtime.run();
    debug("execute_silent() - Execution completed. Return code: " + std::to_string(result.code));
    debug("execute_silent() - End ");
    return result;
}

}  // namespace quon
