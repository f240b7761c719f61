      *> Never ends.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. LOOPSVC.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01  WS-N         BINARY-DOUBLE VALUE 0.
       LINKAGE SECTION.
       COPY KWSCALL.
       PROCEDURE DIVISION USING KWS-CALL KWS-REQUEST KWS-RESPONSE.
           PERFORM UNTIL WS-N < 0
               ADD 1 TO WS-N
               IF WS-N > 1000000000
                   MOVE 0 TO WS-N
               END-IF
           END-PERFORM
           GOBACK.
