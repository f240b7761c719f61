      *> A batch service in COBOL: works through ten steps, reporting
      *> its progress after each, then answers a summary.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. DEMOREPORT.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01  WS-STEP          BINARY-LONG VALUE 0.
       01  WS-OUT           PIC X(40)
                            VALUE '{"report": "done", "steps": 10}'.
       LINKAGE SECTION.
       COPY KWSCALL.
       PROCEDURE DIVISION USING KWS-CALL KWS-REQUEST KWS-RESPONSE.
           PERFORM VARYING WS-STEP FROM 1 BY 1 UNTIL WS-STEP > 10
               CALL "CBL_GC_NANOSLEEP" USING 300000000
               CALL "KWSPROGRESS" USING BY VALUE WS-STEP
           END-PERFORM
           MOVE WS-OUT(1:31) TO KWS-RESPONSE(1:31)
           MOVE 31 TO KWS-RESPONSE-LEN
           GOBACK.
