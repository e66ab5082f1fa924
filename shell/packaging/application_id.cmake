# The application identifier, which names the desktop entry, the icons and
# the metainfo: the finance server's host labels in reverse order, the same
# rule the shell applies to the same build setting. Sets tavro_host (the
# host, lower case) and TAVRO_APPLICATION_ID. The Wayland test compares the
# window's app id with it.
string(REGEX REPLACE "^[A-Za-z]+://([^:/]+).*$" "\\1" tavro_host "${TAVRO_FINANCE_ORIGIN}")
string(TOLOWER "${tavro_host}" tavro_host)
string(REPLACE "." ";" tavro_labels "${tavro_host}")
list(REVERSE tavro_labels)
list(JOIN tavro_labels "." TAVRO_APPLICATION_ID)
