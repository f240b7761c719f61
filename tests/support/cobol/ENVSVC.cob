      *> Answers a resource variable and a variable that it sets itself
      *> (so the next call must not see it).
       IDENTIFICATION DIVISION.
       PROGRAM-ID. ENVSVC.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01  WS-VAR       PIC X(40) VALUE SPACES.
       01  WS-MINE      PIC X(40) VALUE SPACES.
       01  WS-OUT       PIC X(200) VALUE SPACES.
       01  WS-LEN       BINARY-LONG VALUE 0.
       LINKAGE SECTION.
       COPY KWSCALL.
       PROCEDURE DIVISION USING KWS-CALL KWS-REQUEST KWS-RESPONSE.
           ACCEPT WS-VAR FROM ENVIRONMENT "TENANT_VAR"
               ON EXCEPTION MOVE "(unset)" TO WS-VAR
           END-ACCEPT
           ACCEPT WS-MINE FROM ENVIRONMENT "SET_BY_PROGRAM"
               ON EXCEPTION MOVE "(unset)" TO WS-MINE
           END-ACCEPT
           SET ENVIRONMENT "SET_BY_PROGRAM" TO "leaked"
           STRING '{"var": "' DELIMITED BY SIZE
                  FUNCTION TRIM(WS-VAR) DELIMITED BY SIZE
                  '", "mine": "' DELIMITED BY SIZE
                  FUNCTION TRIM(WS-MINE) DELIMITED BY SIZE
                  '"}' DELIMITED BY SIZE
                  INTO WS-OUT
           END-STRING
           COMPUTE WS-LEN =
               FUNCTION LENGTH(FUNCTION TRIM(WS-OUT TRAILING))
           MOVE WS-OUT(1:WS-LEN) TO KWS-RESPONSE(1:WS-LEN)
           MOVE WS-LEN TO KWS-RESPONSE-LEN
           GOBACK.
