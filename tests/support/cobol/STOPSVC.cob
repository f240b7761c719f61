      *> Sets an answer, then ends the run unit with STOP RUN.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. STOPSVC.
       DATA DIVISION.
       LINKAGE SECTION.
       COPY KWSCALL.
       PROCEDURE DIVISION USING KWS-CALL KWS-REQUEST KWS-RESPONSE.
           MOVE 202 TO KWS-STATUS
           MOVE '{"stopped": true}' TO KWS-RESPONSE(1:17)
           MOVE 17 TO KWS-RESPONSE-LEN
           STOP RUN.
