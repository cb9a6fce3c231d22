// Export macro of nzolite, the host's application library.
#pragma once

#include <QtCore/QtGlobal>

#if defined(NZOLITE_LIBRARY)
#define NZOLITE_EXPORT Q_DECL_EXPORT
#else
#define NZOLITE_EXPORT Q_DECL_IMPORT
#endif
