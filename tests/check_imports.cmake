# The add-on takes from the host's libraries only what the host's own
# libraries have: the operations that the add-on's description names. Our
# pxr and nzolite offer more, for our own programs and tests; an add-on that
# imported any of it would not even load in the host. Whatever the add-on
# asks of those extras it asks by name at run time (properties, signals
# connected by name), which imports nothing.
#   -DNM=<nm> -DLIBRARY=<build>/lib/liblumomend.so
#   -DHOST_LIBRARIES=<libpxr.so>,<libnzolite.so> [-DSANITIZED=ON]
foreach(var NM LIBRARY HOST_LIBRARIES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_imports: ${var} not given")
  endif()
endforeach()

# Functions, classes' meta-objects and signals, by qualified name (the
# parameter lists left out: the description fixes the operation, the
# stand-in its spelling). The setters of the web view container are inline
# in ours; a host's may not be.
set(allowed
  # pxr: runtime, directories, module loading, translators
  "pxr::appName"
  "pxr::dirs::frameworks"
  "pxr::dirs::getLibRelativePath"
  "pxr::dirs::pluginResourceDirPath"
  "pxr::loadPluginModule"
  "KAppTranslators::installPluginTranslation"
  "KAppTranslators::uninstallPluginTranslation"
  # nzolite: the application object, reached by qobject_cast
  "KCoreApplication::staticMetaObject"
  "KCoreApplication::getDcInfo"
  "KCoreApplication::getAccountSDK"
  "KCoreApplication::translator"
  "KDcInfoC::postGeneralEvent"
  "KAccountSdkProxy::getAccount"
  "KAccountSdkProxy::connectToLoginInfoChanged"
  "KPluginManager::getPluginInstanceObject"
  # the toast
  "KLiteToastWidget::KLiteToastWidget"
  "KLiteToastWidget::staticMetaObject"
  "KLiteToastWidget::setMessageType"
  "KLiteToastWidget::setIconType"
  "KLiteToastWidget::setAutoHide"
  "KLiteToastWidget::setAutoVisible"
  "KLiteToastWidget::setShowUpDuration"
  "KLiteToastWidget::showUpDuration"
  "KLiteToastWidget::setShowStayDuration"
  "KLiteToastWidget::setShowOffDuration"
  "KLiteToastWidget::setOperationButtonText"
  "KLiteToastWidget::setOperationButtonType"
  "KLiteToastWidget::setOperationButtonVisible"
  "KLiteToastWidget::setHoverStayModeEnabled"
  "KLiteToastWidget::operationButtonClicked"
  "KLiteToastWidget::show"
  "KLiteWidgetContainerWindow::setAnchorOffset"
  "KLiteWidgetContainerWindow::setDefaultText"
  # the web view container
  "KxWebViewContainer::KxWebViewContainer"
  "KxWebViewContainer::staticMetaObject"
  "KxWebViewContainer::disableScrollBar"
  "KxWebViewContainer::setOsrEnable"
  "KxWebViewContainer::setUseQOsrWidget"
  "KxWebViewContainer::setAccessControlAllowAllOrigin"
  "KxWebViewContainer::setEnableCompensateSize"
  "KxWebViewContainer::createBrowser"
  "KxWebViewContainer::browserCreated"
  "KxWebViewContainer::getWebView"
  # the JavaScript extension framework; variantToV8JsonValue is what the
  # framework's own event-object template (getAllEventInfo) calls
  "KZuvExtentionAPIMgr::getInstance"
  "GetNZOJSCore"
  "InitJSCoreService"
  "KJSApiUtil::setRetVal"
  "KJSApiUtil::variantMapToV8JsonValue"
  "KJSApiUtil::variantToV8JsonValue"
)

# A symbol's qualified name: the demangled text without its parameter list.
function(qualified_name out text)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${text}")
  string(FIND "${name}" "(" paren)
  if(paren GREATER 0)
    string(SUBSTRING "${name}" 0 ${paren} name)
  endif()
  string(STRIP "${name}" name)
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(symbols_of out library mode)
  execute_process(COMMAND "${NM}" -D -C ${mode} "${library}"
    OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  # Brackets in C++ names would read as list syntax.
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(names "")
  foreach(line ${lines})
    qualified_name(name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(offered "")
string(REPLACE "," ";" host_libraries "${HOST_LIBRARIES}")
foreach(host ${host_libraries})
  symbols_of(names "${host}" --defined-only)
  list(APPEND offered ${names})
endforeach()
list(REMOVE_DUPLICATES offered)

symbols_of(imported "${LIBRARY}" --undefined-only)
set(unnamed "")
foreach(name ${imported})
  list(FIND offered "${name}" from_host)
  if(from_host LESS 0)
    continue()
  endif()
  # The undefined-behaviour sanitizer checks dynamic types by their type
  # information, which the code itself never asks for.
  if(SANITIZED AND name MATCHES "^typeinfo for ")
    continue()
  endif()
  list(FIND allowed "${name}" named)
  if(named LESS 0)
    list(APPEND unnamed "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES unnamed)
if(unnamed)
  string(REPLACE ";" "\n  " shown "${unnamed}")
  message(FATAL_ERROR "liblumomend imports from the host's libraries what the host's own "
    "do not offer:\n  ${shown}")
endif()
message(STATUS "liblumomend imports from the host's libraries only the named operations")
