// kest compare: the command's words for ops::Compare (did a conversion keep every job
// table of the source?).
//
// The workflow compares and streams what it finds; this file writes it as text lines or
// as one JSON document written as it is made, so the memory stays flat whatever the
// number of entries. The exit code is a function of the report alone.
#include "Kest.h"
#include "Open.h"
#include "Output.h"

#include "ops/Compare.h"
#include "platform/LibraryInfo.h"
#include "platform/Status.h"

#include <optional>

namespace kest::cli {

namespace {

using ops::TableDifference;

std::string DifferenceText(const ops::TableComparison& table, TableDifference d) {
    switch (d) {
    case TableDifference::OnlyInConverted:
        return "only in the converted archive";
    case TableDifference::MissingFromConverted:
        return "missing from the converted archive";
    case TableDifference::SourceUnreadable:
        return "cannot be extracted from the source: " + StatusText(table.sourceStatus);
    case TableDifference::ConvertedUnreadable:
        return "cannot be extracted from the converted archive: " +
               StatusText(table.convertedStatus);
    case TableDifference::Bytes:
        return "bytes differ";
    case TableDifference::Attributes:
        return "attributes differ";
    case TableDifference::LastWriteTime:
        return "last-write time differs";
    case TableDifference::LastAccessTime:
        return "last-access time differs";
    case TableDifference::CreationTime:
        return "creation time differs";
    }
    return {};
}

const char* StateName(ops::TableState state) {
    switch (state) {
    case ops::TableState::NotInSource:
        return "not_in_source";
    case ops::TableState::Unexpected:
        return "unexpected";
    case ops::TableState::Missing:
        return "missing";
    case ops::TableState::Same:
        return "same";
    case ops::TableState::Different:
        return "different";
    }
    return "";
}

int CompareFailure(const CompareOptions& o, const Json& error) {
    if (o.json) {
        JsonStream doc;
        doc.Field("schema", 1);
        doc.Field("source", Display(o.source));
        doc.Field("converted", Display(o.converted));
        doc.Field("error", error);
    }
    return kExitNotArchive;
}

int ExitCode(const ops::CompareReport& report) {
    if (!report.compared) {
        return kExitNotArchive;
    }
    return report.different ? kExitDamage : kExitOk;
}

// The observer that writes the JSON document as the comparison goes.
ops::CompareObserver JsonWriter(std::optional<JsonStream>& doc, const CompareOptions& o) {
    auto begin = [&doc, &o] {
        if (!doc) {
            doc.emplace();
            doc->Field("schema", 1);
            doc->Field("source", Display(o.source));
            doc->Field("converted", Display(o.converted));
            doc->BeginArray("tables");
        }
    };
    ops::CompareObserver observer;
    observer.onTable = [&doc, begin](const ops::TableComparison& table) {
        begin();
        Json row;
        PutName(row, table.name);
        row["state"] = StateName(table.state);
        Json differences = Json::array();
        for (const TableDifference d : table.differences) {
            differences.push_back(DifferenceText(table, d));
        }
        row["differences"] = std::move(differences);
        doc->Element(row);
    };
    observer.onTablesDone = [&doc] {
        doc->End();
        doc->BeginArray("not_carried");
    };
    observer.onNotCarried = [&doc](const std::string& name, ops::NotCarried why) {
        Json j;
        PutName(j, name);
        j["reason"] = why == ops::NotCarried::Deleted       ? "deleted"
                      : why == ops::NotCarried::NotJobTable ? "not_job_table"
                                                            : "later_duplicate";
        doc->Element(j);
    };
    observer.onNotCarriedDone = [&doc] {
        doc->End();
        doc->BeginArray("extra_in_converted");
    };
    observer.onExtra = [&doc](const std::string& name) {
        Json j;
        PutName(j, name);
        doc->Element(j);
    };
    return observer;
}

// The observer that writes text lines, in pieces of at most 64 KiB.
ops::CompareObserver TextWriter(std::string& text) {
    auto flush = [&text] {
        if (text.size() >= (std::size_t{1} << 16)) {
            Out(text);
            text.clear();
        }
    };
    ops::CompareObserver observer;
    observer.onTable = [&text](const ops::TableComparison& table) {
        if (table.state == ops::TableState::NotInSource) {
            return;
        }
        std::string line = (table.differences.empty() ? "same       " : "DIFFERENT  ") + table.name;
        for (std::size_t i = 0; i < table.differences.size(); ++i) {
            line += (i == 0 ? ": " : ", ") + DifferenceText(table, table.differences[i]);
        }
        text += line + "\n";
    };
    observer.onTablesDone = [&text] {
        Out(text);
        text.clear();
    };
    observer.onNotCarried = [&text, flush](const std::string& name, ops::NotCarried why) {
        const std::string_view said = why == ops::NotCarried::Deleted ? "deleted"
                                      : why == ops::NotCarried::NotJobTable
                                          ? "not a job table"
                                          : "a later entry of the same name";
        text += "not carried over (" + std::string(said) + "): " + Shown(name) + "\n";
        flush();
    };
    observer.onExtra = [&text, flush](const std::string& name) {
        text += "DIFFERENT  extra entry in the converted archive: " + Shown(name) + "\n";
        flush();
    };
    return observer;
}

} // namespace

int RunCompare(const Context&, const CompareOptions& o) {
    const ops::CompareRequest request{ReadRequest(o.source), ReadRequest(o.converted)};
    std::optional<JsonStream> doc;
    std::string text;
    const ops::CompareReport report =
        ops::Compare(request, o.json ? JsonWriter(doc, o) : TextWriter(text));
    if (!report.compared) {
        if (report.failure.action == "list") {
            const std::string message = "cannot read the entries of " + Shown(report.failure.path) +
                                        ": " + StatusText(report.failure.status);
            Error(message);
            return CompareFailure(o, Json{{"status", report.failure.status},
                                          {"message", message},
                                          {"system_error", nullptr}});
        }
        Error(OpenFailureText(report.failedOpen));
        return CompareFailure(o, OpenErrorObject(report.failedOpen));
    }
    const int s = report.reread.status;
    if (s != 0) {
        Error("cannot read the entries of " + Shown(report.reread.path) +
              " again: " + StatusText(s));
    }
    if (doc) {
        doc->End();
        doc->Field("same", !report.different);
        doc->Field("error", s == 0 ? Json(nullptr)
                                   : Json{{"status", s},
                                          {"message", "cannot read the entries again"},
                                          {"system_error", nullptr}});
    } else {
        text += report.different
                    ? "the converted archive differs from the source\n"
                    : "the converted archive holds every job table of the source unchanged\n";
        Out(text);
    }
    return ExitCode(report);
}

} // namespace kest::cli

// ---- options ----
// What the command line gives this command (Command.h); the command-line library
// itself stays in Options.cpp.

#include "Command.h"

namespace kest::cli {

const Command kCompareCommand{
    "compare", "Check that a converted archive holds every job table of the source",
    [](OptionSet& set) -> Run {
        auto o = std::make_shared<CompareOptions>();
        set.Value("SOURCE", o->source, "The job file before conversion").Required();
        set.Value("CONVERTED", o->converted, "The converted job file").Required();
        set.Flag("--json", o->json, "One JSON document (schema 1)");
        return [o](const Context& ctx) { return RunCompare(ctx, *o); };
    }};

} // namespace kest::cli
