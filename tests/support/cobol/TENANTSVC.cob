      *> Answers the tenant variables that it finds in its environment,
      *> "(unset)" for each one that is not there.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. TENANTSVC.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01  WS-NAME      PIC X(60) VALUE SPACES.
       01  WS-ALPHA     PIC X(60) VALUE SPACES.
       01  WS-BETA      PIC X(60) VALUE SPACES.
       01  WS-START     PIC X(60) VALUE SPACES.
       01  WS-OUT       PIC X(400) VALUE SPACES.
       01  WS-LEN       BINARY-LONG VALUE 0.
       LINKAGE SECTION.
       COPY KWSCALL.
       PROCEDURE DIVISION USING KWS-CALL KWS-REQUEST KWS-RESPONSE.
           ACCEPT WS-NAME FROM ENVIRONMENT "TENANT_NAME"
               ON EXCEPTION MOVE "(unset)" TO WS-NAME
           END-ACCEPT
           ACCEPT WS-ALPHA FROM ENVIRONMENT "ALPHA_SECRET"
               ON EXCEPTION MOVE "(unset)" TO WS-ALPHA
           END-ACCEPT
           ACCEPT WS-BETA FROM ENVIRONMENT "BETA_SECRET"
               ON EXCEPTION MOVE "(unset)" TO WS-BETA
           END-ACCEPT
           ACCEPT WS-START FROM ENVIRONMENT "START_OF"
               ON EXCEPTION MOVE "(unset)" TO WS-START
           END-ACCEPT
           STRING '{"name": "' DELIMITED BY SIZE
                  FUNCTION TRIM(WS-NAME) DELIMITED BY SIZE
                  '", "alpha": "' DELIMITED BY SIZE
                  FUNCTION TRIM(WS-ALPHA) DELIMITED BY SIZE
                  '", "beta": "' DELIMITED BY SIZE
                  FUNCTION TRIM(WS-BETA) DELIMITED BY SIZE
                  '", "start": "' DELIMITED BY SIZE
                  FUNCTION TRIM(WS-START) DELIMITED BY SIZE
                  '"}' DELIMITED BY SIZE
                  INTO WS-OUT
           END-STRING
           COMPUTE WS-LEN =
               FUNCTION LENGTH(FUNCTION TRIM(WS-OUT TRAILING))
           MOVE WS-OUT(1:WS-LEN) TO KWS-RESPONSE(1:WS-LEN)
           MOVE WS-LEN TO KWS-RESPONSE-LEN
           GOBACK.
