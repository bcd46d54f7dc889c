#!/bin/sh
# Runs a Windows program under Wine without Wine's own chatter and without
# offering to install add-ons it does not need.
WINEDEBUG=${WINEDEBUG:--all}
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEDEBUG WINEDLLOVERRIDES
exec wine "$@"
