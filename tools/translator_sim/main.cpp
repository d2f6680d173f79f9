// tarnwheel-translator-sim: stands in for the translator in demos, tests and benchmarks.
#include "tools/translator_sim/corpus.hpp"
#include "tools/translator_sim/serve.hpp"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

// Reads the chosen subcommand's options into a struct, runs serve() or write_corpus() with it and
// returns that result as the exit status.
int main(int argc, char** argv) {
    using namespace tarnwheel::sim;

    CLI::App app{"Translator simulator: writes framed events on a Unix-domain socket, or an event corpus"};
    // Exactly one subcommand must be given, which is why the choice below can test serve alone.
    app.require_subcommand(1);

    // The options are bound to these members by reference and written during parsing, so the
    // struct must outlive the parse. Options left out keep its initial values.
    ServeOptions serve_options;
    CLI::App* serve_command = app.add_subcommand("serve", "Listen on a Unix-domain socket and send events to the server that connects");
    serve_command->add_option("--socket", serve_options.socket, "Socket path; a leading '@' names the abstract namespace")->required();
    serve_command->add_option("--rate", serve_options.rate, "Events per second; 0 sends as fast as possible")
        ->check(CLI::NonNegativeNumber)->capture_default_str();
    serve_command->add_option("--count", serve_options.count, "Stop after this many events, closing the connection cleanly");
    serve_command->add_option("--seed", serve_options.seed, "Seed of the generated events")->capture_default_str();
    serve_command->add_option("--replay", serve_options.replay, "Send the lines of this JSON-lines file, looping, instead of generated events");

    CorpusOptions corpus_options;
    CLI::App* corpus_command = app.add_subcommand("corpus", "Write generated events as JSON lines, or as one file per event");
    corpus_command->add_option("--count", corpus_options.count, "Number of events")->required();
    corpus_command->add_option("--seed", corpus_options.seed, "Seed of the generated events")->capture_default_str();
    corpus_command->add_option("--out", corpus_options.out, "Output file, or directory with --files")->required();
    corpus_command->add_flag("--files", corpus_options.files, "Write one file per event into the --out directory");

    // On a usage error or a help request this macro returns from main, so nothing below runs.
    CLI11_PARSE(app, argc, argv);
    try {
        // A subcommand converts to true when it was given on the command line.
        return *serve_command ? serve(serve_options) : write_corpus(corpus_options);
    } catch (const std::exception& e) {
        // A failure thrown below, such as a corpus file that cannot be written, ends as one
        // message and status 1.
        std::cerr << "translator-sim: " << e.what() << '\n';
        return 1;
    }
}
