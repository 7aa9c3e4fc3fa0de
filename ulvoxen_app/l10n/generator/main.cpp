// ulvoxen_l10n_generator: checks the catalogue folder and writes the C++ of
// its AppLocalizations. Every problem is printed with its file and key, and
// the tool then exits with status 1 so that the build stops.
//
// Usage: ulvoxen_l10n_generator --catalogue DIR --output DIR
//            [--name BASE] [--include-prefix PATH/] [--namespace NS]
#include <iostream>
#include <string>
#include <string_view>

#include "ulvoxen_app/l10n/generator/catalogue_reader.h"
#include "ulvoxen_app/l10n/generator/source_writer.h"

int main(int argc, char** argv) {
    using namespace ulvox::l10n::gen;
    std::string catalogueDirectory;
    SourceOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--catalogue") {
            catalogueDirectory = value;
        } else if (option == "--output") {
            options.outputDirectory = value;
        } else if (option == "--name") {
            options.baseName = value;
        } else if (option == "--include-prefix") {
            options.includePrefix = value;
        } else if (option == "--namespace") {
            options.nameSpace = value;
        } else {
            std::cerr << "ulvoxen_l10n_generator: unknown option " << option << "\n";
            return 2;
        }
    }
    if (argc % 2 == 0 || catalogueDirectory.empty() || options.outputDirectory.empty()) {
        std::cerr << "usage: ulvoxen_l10n_generator --catalogue DIR --output DIR [--name BASE] "
                     "[--include-prefix PATH/] [--namespace NS]\n";
        return 2;
    }
    try {
        writeSources(readCatalogue(catalogueDirectory), options);
    } catch (const CatalogueError& error) {
        for (const auto& problem : error.problems()) {
            std::cerr << "catalogue error: " << catalogueDirectory << "/" << problem.describe() << "\n";
        }
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "ulvoxen_l10n_generator: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
