#!/usr/bin/env bash
# The Prometheus rules: promtool's checks, then their unit tests.
#   prometheus_rules_test.sh RULES_DIR
set -euo pipefail
cd "$1"
promtool check rules tarnwheel-server.rules.yml
promtool test rules tarnwheel-server.rules.test.yml
