#!/bin/sh
# A batch service: works through ten steps and reports its progress on file descriptor 3.
steps=10
i=0
while [ "$i" -lt "$steps" ]; do
    i=$((i + 1))
    echo "progress $i" >&3
    sleep 0.3
done
printf '{"report": "done", "steps": %d, "tenant_file": "%s"}\n' "$i" "$GREETING_FILE"
