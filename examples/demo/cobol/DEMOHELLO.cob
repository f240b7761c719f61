      *> A waiting service in COBOL: answers at once with a greeting
      *> made from the tenant's resource variables and the size of the
      *> body it received.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. DEMOHELLO.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01  WS-ENVIRONMENT   PIC X(40) VALUE SPACES.
       01  WS-START         PIC X(40) VALUE SPACES.
       01  WS-BYTES         PIC Z(7)9.
       01  WS-OUT           PIC X(300) VALUE SPACES.
       01  WS-LEN           BINARY-LONG VALUE 0.
       LINKAGE SECTION.
       COPY KWSCALL.
       PROCEDURE DIVISION USING KWS-CALL KWS-REQUEST KWS-RESPONSE.
           ACCEPT WS-ENVIRONMENT FROM ENVIRONMENT "DEMO_ENVIRONMENT"
               ON EXCEPTION MOVE "unknown" TO WS-ENVIRONMENT
           END-ACCEPT
           ACCEPT WS-START FROM ENVIRONMENT "DEMO_START"
               ON EXCEPTION MOVE "unknown" TO WS-START
           END-ACCEPT
           MOVE KWS-REQUEST-LEN TO WS-BYTES
           STRING '{"greeting": "Hello from COBOL", "environment": "'
                      DELIMITED BY SIZE
                  FUNCTION TRIM(WS-ENVIRONMENT) DELIMITED BY SIZE
                  '", "start": "' DELIMITED BY SIZE
                  FUNCTION TRIM(WS-START) DELIMITED BY SIZE
                  '", "received_bytes": ' DELIMITED BY SIZE
                  FUNCTION TRIM(WS-BYTES) DELIMITED BY SIZE
                  '}' DELIMITED BY SIZE
                  INTO WS-OUT
           END-STRING
           COMPUTE WS-LEN =
               FUNCTION LENGTH(FUNCTION TRIM(WS-OUT TRAILING))
           MOVE WS-OUT(1:WS-LEN) TO KWS-RESPONSE(1:WS-LEN)
           MOVE WS-LEN TO KWS-RESPONSE-LEN
           GOBACK.
