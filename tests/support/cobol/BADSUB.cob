      *> Subscripts a table of 3 with the body's length: a body of more
      *> than 3 bytes is a runtime error under -debug.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. BADSUB.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01  WS-TABLE.
           05  WS-ITEM  PIC X OCCURS 3.
       01  WS-I         BINARY-LONG VALUE 0.
       LINKAGE SECTION.
       COPY KWSCALL.
       PROCEDURE DIVISION USING KWS-CALL KWS-REQUEST KWS-RESPONSE.
           MOVE KWS-REQUEST-LEN TO WS-I
           MOVE "x" TO WS-ITEM(WS-I)
           MOVE "ok" TO KWS-RESPONSE(1:2)
           MOVE 2 TO KWS-RESPONSE-LEN
           GOBACK.
