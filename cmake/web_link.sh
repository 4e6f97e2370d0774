#!/usr/bin/env bash
# The web build's link step (RULE_LAUNCH_LINK): runs the link command given,
# leaving out the optimiser's notes on the Asyncify list's functions that it
# inlined away (the list names every library function; whichever are left are
# the ones that matter).
set -o pipefail
# emcc's JS optimiser needs Debian's acorn, which a node that is not
# Debian's (NodeSource's, nvm's) does not look for.
if [ -d /usr/share/nodejs/acorn ]; then export NODE_PATH=/usr/share/nodejs; fi
{ "$@" 2>&1 1>&3 3>&- | { grep -v '^warning: Asyncify removelist contained a non-' >&2 || true; }; } 3>&1
