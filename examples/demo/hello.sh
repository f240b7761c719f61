#!/bin/sh
# A waiting service: answers at once with a greeting made from the tenant's resources.
# The request body arrives on standard input; the answer is what this program prints.
body=$(cat)
greeting=$(cat "$GREETING_FILE" 2>/dev/null || echo "no greeting file")
printf 'Status: 200\n\n'
printf '{"greeting": "%s", "environment": "%s", "start": "%s", "received_bytes": %d}\n' \
    "$greeting" "$DEMO_ENVIRONMENT" "$DEMO_START" "${#body}"
