// The process-wide registry of temporary PDFs that the add-on leaves in the
// system temporary directory. Workers delete their own files; the registry
// catches what outlives a worker, at the next clean-up and at application quit.
#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>

namespace lumoai {

// Registering an empty path does nothing. The first non-empty registration
// hooks the clean-up to the application's aboutToQuit, when an application
// object exists at that moment.
void registerTempFile(const QString &path);
void unregisterTempFile(const QString &path);
// Removes every registered file; files that could not be removed stay
// registered and are tried again next time.
void cleanupTempFiles();
// True when the path is empty or names no file; otherwise whether the removal
// worked.
bool removeFileIfExists(const QString &path);

// The deletion rule for one path variable: nothing when empty; otherwise
// remove the file if it exists (the result is not looked at), unregister the
// path and clear the variable.
void deleteTempPath(QString &path);

// A new temporary file name for a kind ("pre", "post", "result"):
// ai_reflow_<kind>_<milliseconds>_<16 hex digits>.pdf in the temporary
// directory. The hex digits come from the system's random source, so the
// name cannot be guessed ahead of time; each call gives another name.
QString tempPdfPath(const char *kind);

// Creates a new, empty file under a name of tempPdfPath() and returns its
// path; empty when no file could be created. The file is created
// exclusively, so an existing file or link is never followed or taken over;
// when the name is taken, another random name is tried, a bounded number of
// times. A directory that refuses the creation for any other reason ends
// the attempts at once. The new file is readable and writable by the user
// only.
QString createTempPdf(const char *kind);

// The file is readable and writable by its owner only (0600), from its
// creation on. makePrivate() gives an existing file that mode again, for a
// host that wrote its export as a new file; false when it could not.
bool makePrivate(const QString &path);

// A copy of the registered paths, for inspection.
QSet<QString> registeredTempFiles();

} // namespace lumoai
