// The strict web view container under the host's names, for the add-on's
// sources built against it (see strictweb.h). Force-included before them, so
// that their forward declarations name it.
#pragma once

#include "strictweb.h"

using strictweb::KxWebViewCefJsApiFlag;
using strictweb::KxWebViewContainer;
using strictweb::KxWebViewCustomHeaderPolicy;
using strictweb::KxWebViewImplementationType;
using strictweb::KxWebViewLinkClickPolicy;
using strictweb::KxWebViewCustomHeaderNone;
using strictweb::KxWebViewImplementationDefault;
using strictweb::KxWebViewJsApiAll;
using strictweb::KxWebViewJsApiNone;
using strictweb::KxWebViewLinkClickDelegate;
using strictweb::KxWebViewLinkClickNavigate;
